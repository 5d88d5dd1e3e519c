/*
 * Resolves JNI_CreateJavaVM from a library opened at run time, starts a JVM with it and runs
 * static Java methods inside. The constructor leaves the JavaVM and JNIEnv pointers in an Impl,
 * which the later calls and the destructor use. Java signals failure by leaving an exception
 * pending on the thread, so nearly every JNI step is followed by a check that clears that
 * exception and rethrows its text as a std::runtime_error.
 */
#include "Jvm.h"

#include <jni.h>

#include <cstdio>
#include <stdexcept>

namespace {

using CreateJavaVMFunction = jint (*)(JavaVM**, void**, void*);

std::string Join(const std::vector<std::string>& items)
{
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            joined += ' ';
        joined += items[i];
    }
    return joined;
}

} // namespace

void checkJniResult(int result, const std::string& context)
{
    if (result != 0)
        throw std::runtime_error("Error " + std::to_string(result) + ": " + context);
}

// Holds what the JNI calls share: the two JVM pointers, and the String and Throwable classes
// looked up once. The class handles are local references and pEnv is bound to one thread, so they
// hold only on the creating thread.
struct Jvm::Impl {
    Impl(JavaVM* javaVm, JNIEnv* env) : pJavaVm(javaVm), pEnv(env)
    {
        if (!pJavaVm)
            throw std::runtime_error("INTERNAL ERROR: pJavaVm is null.");
        if (!pEnv)
            throw std::runtime_error("INTERNAL ERROR: pEnv is null.");
        stringClass = FindClass("java/lang/String");
        throwableClass = FindClass("java/lang/Throwable");
        throwableToString = pEnv->GetMethodID(throwableClass, "toString", "()Ljava/lang/String;");
    }

    // Takes the JNI form of a name, with slashes, as in "java/lang/String". When the lookup fails
    // the JVM leaves its own exception pending, and checkNotNull reports that text in preference
    // to the "not found" message.
    jclass FindClass(const std::string& internalName)
    {
        jclass found = pEnv->FindClass(internalName.c_str());
        checkNotNull(found, "Class " + internalName + " not found.");
        checkException();
        return found;
    }

    void checkNotNull(void* value, const std::string& message)
    {
        if (value)
            return;
        checkException(); // a pending Java exception tells more than our message
        throw std::runtime_error("ERROR: " + message);
    }

    // Turns a pending Java exception into a C++ one; returns at once when none is pending.
    void checkException()
    {
        if (!pEnv->ExceptionCheck())
            return;
        jthrowable exception = pEnv->ExceptionOccurred();
        // Must come after ExceptionOccurred has taken the reference and before toString() is
        // called: JNI allows only a few functions while an exception is pending.
        pEnv->ExceptionClear();
        if (!exception)
            throw std::runtime_error("INTERNAL EXCEPTION: ExceptionOccurred is null.");
        auto text = static_cast<jstring>(pEnv->CallObjectMethodA(exception, throwableToString, nullptr));
        throw std::runtime_error(getString(text));
    }

    std::string getString(jstring string)
    {
        if (!string)
            return {};
        // Counts bytes of modified UTF-8, not characters: "é" gives 2. It therefore fits the byte
        // copy below.
        const jsize length = pEnv->GetStringUTFLength(string);
        if (length == 0)
            return {};
        const char* chars = pEnv->GetStringUTFChars(string, nullptr);
        if (!chars)
            return {};
        // The characters belong to the JVM until they are released, so they are copied first.
        std::string copy(chars, std::size_t(length));
        pEnv->ReleaseStringUTFChars(string, chars);
        return copy;
    }

    JavaVM* pJavaVm;
    JNIEnv* pEnv;
    jclass stringClass = nullptr;
    jclass throwableClass = nullptr;
    jmethodID throwableToString = nullptr;
};

Jvm::Jvm(const TinyPath::path& libraryPath, const std::vector<std::string>& options, RunJavaUtils::Logger& logger)
    : m_logger(logger)
{
    if (libraryPath.is_empty())
        throw std::runtime_error("Java JVM library is not specified.");
    if (!libraryPath.exists())
        throw std::runtime_error("JVM library not found: " + libraryPath.string());

    m_logger.log("Loading JVM library " + libraryPath.string(), RunJavaUtils::INFO);
    void* library = RunJavaUtils::LoadDynamicLibrary(libraryPath);
    m_logger.log("JVM options: " + Join(options), RunJavaUtils::TRACE);

    // The JVM reads the option strings during creation only, and never writes them.
    std::vector<JavaVMOption> vmOptions;
    vmOptions.reserve(options.size());
    // Each entry borrows its characters from `options`, which outlives the create call below.
    for (const auto& option : options)
        vmOptions.push_back(JavaVMOption{const_cast<char*>(option.c_str()), nullptr});
    JavaVMInitArgs args {};
    args.version = JNI_VERSION_1_8;
    args.nOptions = jint(vmOptions.size());
    args.options = vmOptions.data();
    args.ignoreUnrecognized = JNI_FALSE;

    // Looked up by name, so this program needs no link-time dependency on a JVM library.
    auto create = reinterpret_cast<CreateJavaVMFunction>(RunJavaUtils::LoadSymbol(library, "JNI_CreateJavaVM"));
    if (!create)
        throw std::runtime_error("Could not load JNI_CreateJavaVM from jvm shared library");

    JavaVM* javaVm = nullptr;
    JNIEnv* env = nullptr;
    checkJniResult(create(&javaVm, reinterpret_cast<void**>(&env), &args), "Failed to initialize Java VM.");
    m_impl = std::make_shared<Impl>(javaVm, env);
}

Jvm::~Jvm()
{
    if (!m_impl)
        return;
    try {
        // Waits until no other non-daemon Java thread is left, so a Java method that started one
        // can delay destruction. The pointer lives in m_impl, which is why the reset comes last.
        checkJniResult(m_impl->pJavaVm->DestroyJavaVM(), "Failed to destroy JVM.");
    } catch (const std::runtime_error& e) {
        // A destructor cannot throw; the failure is reported where the loader reports.
        m_logger.log(e.what(), RunJavaUtils::ERROR);
    }
    m_impl.reset();
}

void Jvm::ExecuteStaticVoidMethod(const std::string& className, const std::string& methodName,
                                  const std::vector<std::string>& arguments)
{
    m_logger.log("Java class name: " + className + "; Method name: " + methodName + "; Arguments: " + Join(arguments),
                 RunJavaUtils::INFO);
    if (className.empty())
        throw std::runtime_error("Class name is not specified.");
    if (methodName.empty())
        throw std::runtime_error("Method name is not specified.");

    Impl& jvm = *m_impl;
    JNIEnv* env = jvm.pEnv;
    // Drops an exception left from earlier work, so that the checks below report only this call.
    env->ExceptionClear();

    // JNI wants slashes: "com.example.Main" becomes "com/example/Main", and a name already written
    // with slashes is unchanged.
    std::string internalName = className;
    for (char& c : internalName)
        if (c == '.')
            c = '/';
    jclass cls = jvm.FindClass(internalName);

    // The signature reads: one String[] parameter, void result. An overload with other parameters
    // does not match.
    jmethodID method = env->GetStaticMethodID(cls, methodName.c_str(), "([Ljava/lang/String;)V");
    jvm.checkNotNull(method, "Method void " + className + "::" + methodName + "(String[]) not found.");

    // No arguments gives an array of length 0, not null, as a Java main method expects.
    jobjectArray array = env->NewObjectArray(jsize(arguments.size()), jvm.stringClass, nullptr);
    jvm.checkNotNull(array, "INTERNAL ERROR: cannot allocate Java string.");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        jstring text = env->NewStringUTF(arguments[i].c_str());
        jvm.checkNotNull(text, "INTERNAL ERROR: cannot allocate Java string.");
        env->SetObjectArrayElement(array, jsize(i), text);
        jvm.checkException();
        // Native code called from outside Java has no returning Java frame to free local
        // references, so each string is released here instead of piling up with a long argument
        // list.
        env->DeleteLocalRef(text);
        jvm.checkException();
    }

    jvalue argument {};
    argument.l = array;
    env->CallStaticVoidMethodA(cls, method, &argument);
    // An exception thrown by the Java method itself surfaces here.
    jvm.checkException();
    env->DeleteLocalRef(array);
    jvm.checkException();
    env->DeleteLocalRef(cls);
    jvm.checkException();
}

// Only builds the path; whether the library exists is checked by the constructor.
TinyPath::path Jvm::GetJvmPath(const TinyPath::path& jreHome)
{
    if (jreHome.is_empty())
        throw std::runtime_error("JRE home is not specified.");
    return jreHome / "/lib/server/libjvm.so";
}

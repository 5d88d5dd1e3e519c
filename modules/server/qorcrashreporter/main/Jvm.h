#pragma once
// Loads a Java virtual machine library into this process and creates one JVM through
// the JNI invocation interface (version 1.8); the JVM is destroyed with the object.
// A process can hold only one JVM in its lifetime. The JVM belongs to the thread that
// created the object: calls and destruction must come from that thread. Failures are
// std::runtime_error; a Java exception surfaces with its toString() text.

#include "runjava_utils.h"
#include "tinypath.h"

#include <memory>
#include <string>
#include <vector>

class Jvm {
public:
    // Loads the library, creates the JVM with `options` (unrecognised ones are an
    // error) and keeps a reference to `logger`, which must outlive the object.
    Jvm(const TinyPath::path& libraryPath, const std::vector<std::string>& options, RunJavaUtils::Logger& logger);
    ~Jvm();
    Jvm(const Jvm&) = delete;
    Jvm& operator=(const Jvm&) = delete;

    // Runs `public static void methodName(String[])` of the class, named with dots or
    // slashes, with `arguments` as the array.
    void ExecuteStaticVoidMethod(const std::string& className, const std::string& methodName,
                                 const std::vector<std::string>& arguments);

    // The JVM library inside a Java runtime home.
    static TinyPath::path GetJvmPath(const TinyPath::path& jreHome);

    struct Impl;

private:
    RunJavaUtils::Logger& m_logger;
    std::shared_ptr<Impl> m_impl;
};

// Returns when `result` is 0 (JNI_OK); otherwise throws "Error <result>: <context>".
void checkJniResult(int result, const std::string& context);

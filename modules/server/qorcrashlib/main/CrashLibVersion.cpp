// Keeps the library non-empty until its first classes land.
namespace QorErrorReporting {
const char* CrashLibName() { return "qorcrashlib"; }
}

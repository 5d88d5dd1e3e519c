#pragma once
// A record of what the process starts and stops, for black-box checks of the
// start-up order. When the environment variable QOR_STARTUP_TRACE names a file, each
// record is appended to it as one line; otherwise nothing is written.
//
// Lines are indented by two blanks per open Scope on the calling thread, so a call
// made directly by a program stands at the left margin and what it does inside is
// indented below it. Conventions: a call is recorded by its qualified name, a stop
// callback as "stop <name>", a facility that comes up as "+ <facility>" and one that
// goes down as "- <facility>".

#include <string>
#include <string_view>

class StartupTrace {
public:
    // Appends one line (no-op without QOR_STARTUP_TRACE). Safe from any thread: each
    // line reaches the file in one append.
    static void Record(std::string_view line);
    // Whether records are written.
    static bool Enabled();

    // Records `call` and indents what the calling thread records until it ends.
    class Scope {
    public:
        explicit Scope(std::string_view call);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

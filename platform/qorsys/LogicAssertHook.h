#pragma once
// A hook that sees every failed logic assertion just before it is thrown. Higher layers
// install it to change what a failed assertion does (for example, end the process with a
// crash dump); without one, the assertion is thrown as a LogicException.

class LogicException;

namespace LogicAssertHook {

using Handler = void (*)(const LogicException& failure);

// Installs `handler` (nullptr removes it) and returns the one it replaced.
Handler Set(Handler handler);
Handler Get();

} // namespace LogicAssertHook

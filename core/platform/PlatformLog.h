#pragma once
// Where the platform layer reports what it cannot throw to anyone: errors caught in
// thread bodies and message or timer handlers, and thread stops that timed out.
// Programs point it at their log; until then the lines go to stderr.
#include <functional>
#include <string>

namespace vistrel {

using PlatformLogger = std::function<void(const std::string&)>;

// Replaces the sink (an empty function restores stderr). Safe from any thread.
void SetPlatformLogger(PlatformLogger logger);
// Writes one line to the sink; a failing sink is ignored.
void PlatformLog(const std::string& line);
// Runs body; whatever it throws is reported as the error "<operation>: <message>" of
// the program and goes no further (thread bodies, hooks and callbacks must not let
// errors cross).
void RunLoggingErrors(const std::string& operation, const std::function<void()>& body);

// Who let an error escape to the platform: the class library's global exception hook
// told data modules and client sockets from the rest of the program.
enum class TErrorSender { Program, DataModule, ClientSocket };
using PlatformErrorHook = std::function<void(TErrorSender sender, const std::string& line)>;
// Errors that nothing caught before a boundary of the platform (a message or timer
// handler, a thread body, an event of a client socket) go to the hook when one is set,
// and to the log as their line when none is. Safe from any thread.
void SetPlatformErrorHook(PlatformErrorHook hook);
void PlatformError(TErrorSender sender, const std::string& line);

}  // namespace vistrel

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
// Runs body; whatever it throws is logged as "<operation>: <message>" and goes no
// further (thread bodies, hooks and callbacks must not let errors cross).
void RunLoggingErrors(const std::string& operation, const std::function<void()>& body);

}  // namespace vistrel

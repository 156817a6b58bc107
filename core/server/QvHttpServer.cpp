/*
 * Keeps the active flag, port and log callback under one lock; Stop clears the flag first, so a
 * repeated call, such as the destructor's, logs nothing.
 */
#include "core/server/QvHttpServer.h"

#include <mutex>

namespace vistrel {

void Tdm_qv_httpserver::SetLog(THttpServerLog log) {
  std::lock_guard<TCriticalSection> guard(lock_);
  log_ = std::move(log);
}

void Tdm_qv_httpserver::Stop() {
  THttpServerLog log;
  std::string line;
  {
    std::lock_guard<TCriticalSection> guard(lock_);
    if (!active_) return;
    active_ = false;
    line = "[HTTP] - Server zastaven na portu " + std::to_string(port_);
    log = log_;
  }
  // Runs on a copy with the lock released.
  if (log) log(line, claiMessage);
}

bool Tdm_qv_httpserver::IsActive() const {
  std::lock_guard<TCriticalSection> guard(lock_);
  return active_;
}

}  // namespace vistrel

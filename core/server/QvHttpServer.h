#pragma once
// The embedded HTTP server module of the server core. No program of the system
// switches it on: the core creates it, its configuration keeps it stopped, and its
// end calls Stop. Only those calls exist; no request is ever served.
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/LogKind.h"
#include "core/platform/Sync.h"

namespace vistrel {

using THttpServerLog = std::function<void(const std::string& text, TCameraLogAdvancedInfo kind)>;

class Tdm_qv_httpserver {
 public:
  Tdm_qv_httpserver() = default;
  ~Tdm_qv_httpserver() { Stop(); }
  Tdm_qv_httpserver(const Tdm_qv_httpserver&) = delete;
  Tdm_qv_httpserver& operator=(const Tdm_qv_httpserver&) = delete;

  // Lines carry the prefix "[HTTP] - ".
  void SetLog(THttpServerLog log);
  // Deactivates the server when it is active and logs "Server zastaven na portu " +
  // port; a stopped server logs nothing.
  void Stop();
  bool IsActive() const;

 private:
  mutable TCriticalSection lock_;
  THttpServerLog log_;
  bool active_ = false;
  int32_t port_ = 0;
};

}  // namespace vistrel

#pragma once
// The client of the remote-console service: what another installation's remote
// source, the connection checker and the record viewer speak to a server.
//
// Every request is a frame with command 80 around a TRwcPacket envelope carrying the
// login and password (kept scrambled only, never logged), the type, the kind (1 log
// and record-file commands, 3 video commands) and the payload.
//
// Threads: frames arrive on the client's "BPC" worker, where the frame header comes
// along; a frame that answers a waiting request (answer id 0 or more) completes that
// request there. Every other packet is handed on to the thread that created the client
// through its hidden window (message 3023) and reaches the callbacks there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/net/BaseProtocolClient.h"
#include "core/records/VrmPacket.h"

namespace vistrel {

class TRwcClient;

// (client, payload or null, type). The payload is the caller's only for the call.
using TRwcVideoPacketEvent = std::function<void(TRwcClient& client, TVrmPacket* payload, int32_t type)>;
// A log entry pushed by the server (type 11).
using TRwcLogInfoEvent = std::function<void(TRwcClient& client, TVrmPacketLogInfo& packet)>;
// The result of a log query (type 14).
using TRwcLogListEvent = std::function<void(TRwcClient& client, TVrmPacketGetLogInfoListRes& result)>;
// The progress of a log query (type 256): code and text.
using TRwcProgressEvent = std::function<void(TRwcClient& client, int32_t code, const std::string& text)>;

class TRwcClient : public TBaseProtocolClient {
 public:
  // synchronous is kept for the interface: the connection is always driven by the
  // client socket's own reader. Login and password are the plain ones.
  TRwcClient(void* owner, bool synchronous, const std::string& login, const std::string& password,
             int dispatcherStopTimeoutMs = kThreadStopTimeoutMs);
  ~TRwcClient() override;

  TSyncId GetSyncId() override { return kSyncIdRemoteConsole; }

  // The credentials every envelope carries from now on.
  void SetLogin(const std::string& login, const std::string& password);

  // The base interface: an envelope of kind 1 around the stream's bytes read as an
  // inner packet (its type id, then the packet), queued as command 80.
  void Send(uint32_t type, TStream& data) override;
  int32_t SendWithAnswer(uint32_t type, TStream& data, tAnswList::AnswerHandler handler) override;
  // An envelope of the given kind around the packet (taken; null: none), queued as
  // command 80.
  void SendPacket(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind = kRwcKindLog);
  int32_t SendPacketWithAnswer(int32_t type, std::unique_ptr<TVrmPacket> payload, tAnswList::AnswerHandler handler,
                               int32_t kind = kRwcKindLog);
  // An envelope of kind 3 (video commands).
  void SendVideoPacket(int32_t type, std::unique_ptr<TVrmPacket> payload);

  void SetOnVideoPacket(TRwcVideoPacketEvent callback);
  void SetOnLogInfo(TRwcLogInfoEvent callback);
  void SetOnLogList(TRwcLogListEvent callback);
  void SetOnProgress(TRwcProgressEvent callback);

  void HandlePacket(uint32_t command, const TPacketHeader* header, bool posted, TMemoryStream& payload) override;

 private:
  std::unique_ptr<TStream> BuildEnvelope(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind);
  void Dispatch(TRwcPacket& envelope);

  std::string scrambledLogin_;
  std::string scrambledPassword_;
  TRwcVideoPacketEvent onVideoPacket_;
  TRwcLogInfoEvent onLogInfo_;
  TRwcLogListEvent onLogList_;
  TRwcProgressEvent onProgress_;
};

}  // namespace vistrel

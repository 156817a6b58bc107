#pragma once
// Cameras whose pictures arrive as JPEG packets of the own packet protocol.
//
// TCommProtocolCamera keeps the current picture: the JPEG bytes of the last picture
// packet, the picture decoded from them and its frame info, and feeds the motion
// detector. TThreadCommProtocolCamera2 adds the connection to a network camera
// server: an asynchronous client socket (its reader thread hands the connect, read,
// disconnect and error events to this camera on the thread that created it, the
// main thread) and the request-answer cycle of the server:
//
//   connect          -> hello (command 9, empty payload, time 30000.0)
//   each ReloadImage -> the bytes that have arrived are cut into packets; of the
//                       picture packets (command 4) only the newest becomes the
//                       current frame, the older ones are skipped undecoded and
//                       counted; then the next request (command 3, the scrambled
//                       password)
//
// so the answer to one poll's request is taken at the next poll. A server that
// refuses the password simply sends nothing; the camera keeps asking.
//
// Failures of the connection and pictures that cannot be taken post the stop message
// (WM_USER+1, 1, 2) to the source's window, which stops the camera and restarts it
// after its delay. Each lost connection posts it once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/capture/CommonCamera.h"
#include "core/media/Jpeg.h"
#include "core/net/BaseCommunicationProtocol.h"
#include "core/net/ClientSocket.h"

namespace vistrel {

// The largest picture a camera server may send (as an IP camera's largest picture);
// a frame announcing more ends the connection before anything is held for it.
constexpr uint32_t kProtocolCameraMaxPicture = 16u * 1024 * 1024;
// What a camera keeps of the bytes that arrive between two polls; more waits in the
// socket and is taken by the poll in turns of this size.
constexpr int64_t kProtocolCameraReceiveChunk = 1024 * 1024;

class TCommProtocolCamera : public TCommonCamera {
 public:
  explicit TCommProtocolCamera(const Clock& clock = RealClock());
  ~TCommProtocolCamera() override;

  // The name, else the description, else "Remote USB camera".
  std::string GetName() override;
  const std::type_info& GetCameraClass() const override { return typeid(TCommProtocolCamera); }
  // A copy of the current picture; false when there is none.
  bool GetImage(TPicture& picture) override;
  // The JPEG bytes of the current picture with its info. Raises
  // "InternalGetFrameProtoCamera (data size - <n>): <message>" when the copy fails.
  bool GetFrame(TStream& stream, TCameraFrameInfo& info) override;
  bool GetFrameRect(TRect& rect) override;
  TDateTime GetFrameTime() override;
  // Drops the current picture: no JPEG, info with width and height 0 and format 1.
  void ResetFrame() override;
  // A JPEG picture is held.
  bool HasJpegFrame() override;
  void SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;

  std::string GetDescription();
  void SetDescription(const std::string& description);
  TCameraFrameInfo GetFrameInfo();
  // Pictures taken so far: a poll that raised it took a new one (for recording).
  int64_t PicturesTaken();

 protected:
  // The JPEG of a picture packet becomes the current frame (JPEG bytes, the picture
  // decoded with the fastest setting, the frame info with the given time). An empty
  // payload empties the frame (info zero). A payload that is no JPEG raises and
  // leaves the current frame as it was. Called by one thread at a time.
  void SetFrameData(const void* payload, int64_t size, TDateTime frameTime);
  // Feeds the picture SetFrameData took to the motion detector when it is enabled,
  // outside the camera lock (its notification reaches the source).
  void ProcessFrame();

 private:
  std::string description_;
  TDateTime frameTime_ = 0;
  int64_t picturesTaken_ = 0;
  TCameraFrameInfo frameInfo_;
  std::vector<uint8_t> jpeg_;
  TPicture bitmap_;
  // Used only by SetFrameData/ProcessFrame (one thread at a time): the decoder
  // keeps its state between pictures, the picture its block.
  TJpegDecoder decoder_;
  TPicture decoded_;
};

class TThreadCommProtocolCamera2 : public TCommProtocolCamera {
 public:
  // The stop message is posted to sourceWindow. Create the camera on the thread that
  // runs its socket's events (the main thread).
  explicit TThreadCommProtocolCamera2(HWND sourceWindow, const Clock& clock = RealClock());
  ~TThreadCommProtocolCamera2() override;

  // The user is ignored; the password is kept scrambled.
  void SetConnection(const std::string& host, const std::string& user, const std::string& password, int32_t port);
  std::string GetHost();
  // The password in clear text.
  std::string GetPassword();
  int32_t GetPort();
  // Starts connecting when the socket is not active; the connect or error event
  // follows. A port outside 1..65535 raises "Invalid port <n>".
  void Connect();
  // The connect event has run and the connection is not lost since.
  bool IsConnected();
  // When the socket is active: logs "Disconnected from <address>" and closes it.
  // Posts no stop message.
  void DisconnectSocket();
  // Takes the packets that have arrived (the newest picture among them), then asks
  // for the next picture. True; errors raise "ReloadImage: <message>". A picture
  // packet whose time is no date is refused at its header, before its bytes are
  // held: "OnPacketReceived: Invalid date-time value" and the camera stops.
  bool ReloadImage() override;
  // Bytes have been read that no ReloadImage has taken yet.
  bool HasJpegFrame() override;
  // The bytes kept between two polls are bounded (kProtocolCameraReceiveChunk); what
  // comes beyond that waits in the socket, so a server that sends faster than it is
  // asked is slowed down by TCP. A poll takes what waits in turns of this size.
  void SetReceiveLimit(int64_t bytes);
  int64_t ReceivedBytes();
  void SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;

 private:
  void SocketConnected();
  void SocketRead();
  void SocketDisconnected();
  void SocketError(TErrorEvent event, int& code);
  void PacketReceived(const TPacketHeader& header, TMemoryStream& payload);
  // The poll's newest picture becomes the frame: decoded, the detector fed, the
  // frame event raised. A failure is logged and stops the camera.
  void TakePicture(const std::vector<uint8_t>& payload, TDateTime frameTime);
  // How many turns of the receive limit one poll reads at most.
  static constexpr int kMaxReceiveTurns = 64;
  void StopMessage();
  // Moves bytes that wait in the socket to `into` while it holds less than the
  // receive limit; under the camera lock.
  void TakeReceivedLocked(std::vector<uint8_t>& into);

  const HWND sourceWindow_;
  std::shared_ptr<TClientSocket> socket_;
  // A new protocol for every connection, so that a packet cut off by a lost
  // connection is never completed with the bytes of the next one.
  std::shared_ptr<TCommunicationProtocol> protocol_;
  std::string host_;
  int32_t port_ = 0;
  std::string scrambledPassword_;
  bool connected_ = false;
  std::vector<uint8_t> receive_;
  int64_t receiveLimit_ = kProtocolCameraReceiveChunk;
  // ReloadImage runs one call at a time, so packets are handled in order.
  TCriticalSection reloadLock_;
  std::vector<uint8_t> parse_;
  // The newest picture packet of the running poll (its payload and time), and
  // whether one is held; the reloading thread's only.
  std::vector<uint8_t> newest_;
  TDateTime newestTime_ = 0;
  bool haveNewest_ = false;
  int64_t skippedInPoll_ = 0;
};

}  // namespace vistrel

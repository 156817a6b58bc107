#pragma once
// The payloads of the packet protocol: one packet object per frame, written with
// the stream encoding. Remote consoles, the relay service and older installations
// read these bytes, so every field, count and trailing zero stays as it is.
//
//   TVrmPacket (1)                      header text (raw bytes: a scrambled password or "")
//   +- TVrmPacketGetLogInfoList (2)     TEventCond
//   +- TVrmResult (4)                   ok, message, code, text, 3 zeros
//   |  +- TVrmPacketGetLogInfoListRes (3)  TLogInfoList (count 0 when there is none)
//   +- TVdsPacket (5)
//   |  +- TVdsPacketCameraList (6)      names with their 866-byte status records
//   |  +- TVdsCameraPacket (7)          name, uix, time, action, 3 zeros
//   |  |  +- TVdsFramePacket (8)        a JPEG with its time, size and flags
//   |  |  +- TVdsGetFramePacket (9)     the requested quality
//   |  +- TVdsCheckConnectionPacket (11), TVdsCheckConnectionResultPacket (12)
//   |  +- TVdsCameraOptsPacket (13), TVdsPacketThumbs (14), TVdsAlarmPacket (15)
//   +- TVrmPacketLogInfo (10), TVrmJpgsFileList (17), TProtoStreamData (18)
//   +- TRwcPacket (1)                   the remote-console envelope around one packet
//   +- TRlyPacket (1) and its descendants, the relay packets
//
// Packets are plain objects owned by one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FrameBuffer.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/base/IntList.h"
#include "core/media/CameraRecords.h"
#include "core/platform/Stream.h"
#include "core/records/BaseLogInfo.h"

namespace vistrel {

using TCameraStatusBytes = std::array<uint8_t, TCameraStatusRec::kSize>;
using TCameraSettingsBytes = std::array<uint8_t, TCameraSettingsRec::kSize>;

// Picture qualities a reply is encoded with are kept within what JPEG knows.
constexpr int32_t kMinPictureQuality = 1;
constexpr int32_t kMaxPictureQuality = 100;
int32_t ClampPictureQuality(int64_t quality);

// ---- Query condition and thumbnail set -----------------------------------------------

// The condition of an event-log query. The folder selector (1: the second of the
// server's event folders) lives only in memory.
class TEventCond {
 public:
  void AddDay(int32_t day) { days_.Add(day); }
  int32_t GetDay(int index) const { return days_.GetItem(index); }
  int DayCount() const { return days_.GetCount(); }
  void AddKind(int32_t kind) { kinds_.Add(kind); }
  int32_t GetKind(int index) const { return kinds_.GetItem(index); }
  int KindCount() const { return kinds_.GetCount(); }
  void Assign(const TEventCond& other);
  // Adds the day; from and to keep only their time of day, to is raised to from when
  // earlier, and the time of day is used.
  void SetTimeRange(int32_t day, TDateTime from, TDateTime to);
  void SetFolderSelector(int32_t selector) { folderSelector_ = selector; }
  int32_t GetFolderSelector() const { return folderSelector_; }
  TDateTime GetTimeFrom() const { return timeFrom_; }
  TDateTime GetTimeTo() const { return timeTo_; }
  bool UseTimeOfDay() const { return useTimeOfDay_; }
  void SetUseTimeOfDay(bool use) { useTimeOfDay_ = use; }
  bool OmitPictures() const { return omitPictures_; }
  void SetOmitPictures(bool omit) { omitPictures_ = omit; }
  // Bit k set for each listed kind k below 16.
  uint16_t GetKindMask() const;

  void WriteToStream(TStream& s) const;
  // Day and kind counts are checked against the bytes present before anything is
  // read into the lists ("Stream I/O error").
  void ReadFromStream(TStream& s);

 private:
  TIntList days_;
  TIntList kinds_;
  bool omitPictures_ = false;
  TDateTime timeFrom_ = 0;
  TDateTime timeTo_ = 0;
  bool useTimeOfDay_ = false;
  int32_t folderSelector_ = 0;
};

constexpr uint32_t kThumbListMagic = 0xEA3391DD;

// The thumbnails of several cameras: TH data back to back, one 72-byte frame
// description per image, and per image its offset, camera uix and size.
class TThumbList {
 public:
  // Appends a camera's thumbnail (TH data) with its frame description; an empty
  // thumbnail adds nothing and gives false.
  bool AddThumbnail(int32_t uix, TStream& thumbnail, const TCameraFrameInfo& info);
  // The first image of the uix; false with an empty stream and a cleared description.
  bool GetByCamera(int32_t uix, TStream& image, TCameraFrameInfo& info) const;
  int Count() const { return count_; }
  void Clear();

  void WriteToStream(TStream& s) const;
  // A wrong magic raises "Invalid TH list data"; counts, offsets and sizes that the
  // bytes present cannot hold raise "Invalid TH list data" before anything is
  // allocated, and so does an image that lies outside the image data.
  void ReadFromStream(TStream& s);

 private:
  TGlobalMemoryStream images_;
  TMemoryStream infos_;
  TIntList offsets_;
  TIntList uixes_;
  TIntList sizes_;
  int32_t count_ = 0;
};

// ---- Packets ----------------------------------------------------------------------------

class TVrmPacket {
 public:
  TVrmPacket();
  virtual ~TVrmPacket() = default;
  TVrmPacket(const TVrmPacket&) = delete;
  TVrmPacket& operator=(const TVrmPacket&) = delete;

  virtual void WriteToStream(TStream& s) const;
  virtual void ReadFromStream(TStream& s);
  virtual int32_t GetPacketType() const { return 1; }

  // Raw bytes: a password in its scrambled form, or "". Never logged.
  const std::string& GetHeaderText() const { return headerText_; }
  void SetHeaderText(const std::string& bytes) { headerText_ = bytes; }
  TDateTime GetCreationTime() const { return created_; }
  void SetCreationTime(TDateTime time) { created_ = time; }

 protected:
  std::string headerText_;
  TDateTime created_;
};

// The packet class of a type id (1 to 15, 17, 18), or none for any other id.
std::unique_ptr<TVrmPacket> CreateVrmPacket(int32_t type);
// A packet as an envelope carries it: its type id, then the packet. An empty stream
// or an unknown id gives none. Read from position 0.
std::unique_ptr<TVrmPacket> ReadTypedVrmPacket(TStream& data);
// A copy of a packet through its stream form.
std::unique_ptr<TVrmPacket> CloneVrmPacket(const TVrmPacket& packet);

class TVrmPacketGetLogInfoList : public TVrmPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 2; }
  TEventCond& Cond() { return cond_; }
  const TEventCond& Cond() const { return cond_; }

 private:
  TEventCond cond_;
};

class TVrmResult : public TVrmPacket {
 public:
  TVrmResult() = default;
  TVrmResult(bool ok, const std::string& message, int32_t code = 0, const std::string& text = {});
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 4; }

  bool Ok = false;
  std::string Message;
  int32_t Code = 0;
  std::string Text;
};

class TVrmPacketGetLogInfoListRes : public TVrmResult {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 3; }
  void SetList(std::unique_ptr<TLogInfoList> list) { list_ = std::move(list); }
  TLogInfoList* GetList() const { return list_.get(); }

 private:
  std::unique_ptr<TLogInfoList> list_;
};

class TVdsPacket : public TVrmPacket {
 public:
  int32_t GetPacketType() const override { return 5; }
};

class TVdsPacketCameraList : public TVdsPacket {
 public:
  TVdsPacketCameraList() = default;
  explicit TVdsPacketCameraList(const std::vector<std::string>& names);
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 6; }

  void Add(const std::string& name, const TCameraStatusBytes& record);
  void AddWithoutRecord(const std::string& name);
  int Count() const { return static_cast<int>(entries_.size()); }
  const std::string& GetName(int index) const { return entries_.at(index).name; }
  // The record of entry i (all zero for an entry that came without one).
  bool GetRecord(int index, TCameraStatusBytes& record) const;
  // The record whose uix (at byte 1) matches, with its first byte set to 1; an
  // all-zero record and false when none does.
  bool FindByIndex(int32_t uix, TCameraStatusBytes& record) const;
  // The entry of a name, compared without regard to case; -1 when absent.
  int IndexOfName(const std::string& name) const;
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string name;
    bool hasRecord = false;
    TCameraStatusBytes record{};
  };
  std::vector<Entry> entries_;
};

class TVdsCameraPacket : public TVdsPacket {
 public:
  TVdsCameraPacket() = default;
  TVdsCameraPacket(const std::string& cameraName, int32_t uix);
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 7; }

  std::string CameraName;
  int32_t CameraUix = 0;
  int32_t ActionCode = 0;
};

class TVdsFramePacket : public TVdsCameraPacket {
 public:
  TVdsFramePacket() = default;
  // A frame of the camera with the JPEG bytes of the stream (from its start).
  TVdsFramePacket(int32_t uix, TStream& jpeg);
  // A frame of the camera as the camera shares it: the packet keeps a reference, and
  // written into a gathered stream the picture is appended by reference too, so a
  // frame sent to a console is not copied on its way to the socket.
  TVdsFramePacket(int32_t uix, TFrameBuffer jpeg);
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 8; }

  void SetFrame(TStream& jpeg);
  // Replaces the stream's content with the frame and rewinds it.
  void GetFrame(TStream& out) const;
  // Hands the JPEG over to out without copying it (a shared frame is copied); the
  // packet is left without one.
  void TakeFrame(TMemoryStream& out);
  // The frame of a packet read or made from a stream (a shared frame: GetFrame).
  const TMemoryStream& Frame() const { return frame_; }
  int64_t FrameSize() const;

  bool DetectorOn = false;
  bool Recording = false;
  TDateTime SecondTime = 0;  // never set by this system: date-time 0
  TDateTime FrameTime = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t JpegQuality = 0;
  bool HasPtz = false;

 private:
  TMemoryStream frame_;
  TFrameBuffer shared_;  // the frame, when the packet was made from a shared one
};

class TVdsGetFramePacket : public TVdsCameraPacket {
 public:
  TVdsGetFramePacket() = default;
  TVdsGetFramePacket(const std::string& cameraName, int32_t uix);
  void WriteToStream(TStream& s) const override;
  // The requested quality is kept as sent: the frame reply derives its own quality
  // from it (a thumbnail at quality + 60) and keeps that result within 1..100.
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 9; }

  int32_t RequestedQuality = 0;
  // Carried but not interpreted by this system.
  std::array<int32_t, 6> Values{};
};

class TVrmPacketLogInfo : public TVrmPacket {
 public:
  TVrmPacketLogInfo() = default;
  explicit TVrmPacketLogInfo(std::unique_ptr<TBaseLogInfo> entry) : entry_(std::move(entry)) {}
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 10; }
  TBaseLogInfo* GetEntry() const { return entry_.get(); }
  std::unique_ptr<TBaseLogInfo> TakeEntry() { return std::move(entry_); }

 private:
  std::unique_ptr<TBaseLogInfo> entry_;
};

// Kinds of a connection description.
enum TConnectionKind : int32_t {
  ckLocalDevice = 0,
  ckIpCamera = 1,
  ckCameraServer = 2,
  ckRemoteConsole = 3,
  ckRelay = 4,
};

// A proposed source, for a connection test or to add a source. Passwords are the
// raw scrambled bytes the peers exchange.
class TVdsCheckConnectionPacket : public TVdsPacket {
 public:
  static constexpr int32_t kVersion = 2;

  TVdsCheckConnectionPacket() = default;
  explicit TVdsCheckConnectionPacket(int32_t identifier) : Identifier(identifier) {}
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 11; }

  void SetKind0(const std::string& deviceName);
  void SetKind1(uint8_t driverCode, uint8_t modelCode, const std::string& commandText, const std::string& host,
                const std::string& user, const std::string& password, int32_t port);
  void SetKind2(const std::string& host, const std::string& password, int32_t port);
  void SetKind3(const std::string& host, const std::string& user, const std::string& password, int32_t port);
  void SetKind4(const std::string& accountCode, const std::string& host, const std::string& user,
                const std::string& password, const std::string& serverName, const std::string& consoleLogin,
                const std::string& consolePassword, int32_t port);
  void SetExtra(const std::string& left, const std::string& right, const std::string& down, const std::string& up);
  // A description from a peer carries its password, console login and console
  // password as raw scrambled bytes: this turns them into the plain texts in place.
  void UnscrambleCredentials();
  // A copy with the plain credentials, for the code that takes plain ones.
  std::unique_ptr<TVdsCheckConnectionPacket> PlainCopy() const;

  int32_t Kind = ckLocalDevice;
  std::string DeviceName;
  uint8_t DriverCode = 0;
  uint8_t ModelCode = 0;
  std::string CommandText;
  std::string Host;
  std::string User;
  std::string Password;
  int32_t Port = 0;
  int32_t Identifier = 0;
  int32_t Version = kVersion;  // as read; always written as 2
  std::string PtzLeft, PtzRight, PtzDown, PtzUp;
  std::string AccountCode, ServerName, ConsoleLogin, ConsolePassword;
};

class TVdsCheckConnectionResultPacket : public TVdsPacket {
 public:
  TVdsCheckConnectionResultPacket() = default;
  TVdsCheckConnectionResultPacket(int32_t identifier, bool success, const std::string& errorText)
      : Identifier(identifier), Success(success), ErrorText(errorText) {}
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 12; }

  int32_t Identifier = 0;
  bool Success = false;
  std::string ErrorText;
};

class TVdsCameraOptsPacket : public TVdsPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 13; }
  void SetCameraRecord(const TCameraStatusBytes& record) { status_ = record; }
  const TCameraStatusBytes& GetCameraRecord() const { return status_; }
  void SetOptions(const TCameraSettingsBytes& options) { settings_ = options; }
  const TCameraSettingsBytes& GetOptions() const { return settings_; }

 private:
  TCameraStatusBytes status_{};
  TCameraSettingsBytes settings_{};
};

class TVdsPacketThumbs : public TVdsPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 14; }
  TThumbList& List() { return list_; }
  const TThumbList& List() const { return list_; }

 private:
  TThumbList list_;
};

class TVdsAlarmPacket : public TVdsPacket {
 public:
  TVdsAlarmPacket() = default;
  // Keeps its own copy of the alarm entry.
  explicit TVdsAlarmPacket(const TAlarmLogInfo& alarm);
  void WriteToStream(TStream& s) const override;
  // A kind outside 0..13 counts as 12; an entry that is not an alarm raises
  // "Invalid class typecast".
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 15; }
  TAlarmLogInfo* GetAlarm() const { return alarm_.get(); }

 private:
  std::unique_ptr<TAlarmLogInfo> alarm_;
};

class TVrmJpgsFileList : public TVrmPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 17; }
  std::vector<std::string> Names;
};

// A piece of a record file read for a remote viewer.
class TProtoStreamData : public TVrmPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;
  int32_t GetPacketType() const override { return 18; }

  TMemoryStream Data;
  int32_t Length = 0;  // bytes asked for
  int32_t FileSize = 0;
  int32_t Offset = 0;    // where to read
  int32_t Position = 0;  // after the read
  std::string ErrorText;
  std::string FileName;
};

// ---- Envelopes ----------------------------------------------------------------------------

// Envelope kinds.
constexpr int32_t kRwcKindLog = 1;    // log and record-file commands
constexpr int32_t kRwcKindVideo = 3;  // video commands

// The remote-console envelope (command 80) around one packet. Header text and
// sender are raw scrambled bytes.
class TRwcPacket : public TVrmPacket {
 public:
  TRwcPacket();
  // Without an inner packet the envelope carries an empty TVrmPacket.
  TRwcPacket(const std::string& sender, std::unique_ptr<TVrmPacket> inner, int32_t code, int32_t kind,
             const std::string& headerText);
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;

  TVrmPacket* GetInner() const { return inner_.get(); }
  std::unique_ptr<TVrmPacket> TakeInner() { return std::move(inner_); }
  // The inner type as read (0 or an unknown id leaves no inner packet).
  int32_t GetInnerType() const { return innerType_; }
  int32_t GetCode() const { return code_; }
  const std::string& GetSender() const { return sender_; }
  int32_t GetKind() const { return kind_; }

 private:
  std::unique_ptr<TVrmPacket> inner_;
  int32_t innerType_ = 0;
  int32_t code_ = 0;
  std::string sender_;
  int32_t kind_ = 0;
};

// Relay packets; the header text is the relay password in its raw scrambled form.
class TRlyPacket : public TVrmPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;

  std::string AccountCode;
  std::string User;
  int32_t Value = -1;
};

class TRlyClientAccount : public TRlyPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;

  std::string AccountAccountCode;
  std::string AccountUser;
  std::string AccountPassword;  // as the relay service stores it (hex scrambled text)
  bool Flag = false;
};

class TRlyClientAccountGen : public TRlyClientAccount {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;

  std::string ConsolePassword;
};

class TRlyResult : public TRlyPacket {
 public:
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;

  bool Ok = false;
  std::string Message;
};

class TRlyTransportPacket : public TRlyResult {
 public:
  TRlyTransportPacket() = default;
  explicit TRlyTransportPacket(std::unique_ptr<TRwcPacket> envelope) : envelope_(std::move(envelope)) {}
  void WriteToStream(TStream& s) const override;
  void ReadFromStream(TStream& s) override;

  TRwcPacket* GetEnvelope() const { return envelope_.get(); }
  std::unique_ptr<TRwcPacket> TakeEnvelope() { return std::move(envelope_); }

  int32_t InnerType = 0;
  bool TransportFlag = false;
  int32_t TransportValue = -1;
  std::array<uint8_t, 8> Reserved{};
  std::string PeerName;
  int32_t Reserved2 = 0;

 private:
  std::unique_ptr<TRwcPacket> envelope_;
};

}  // namespace vistrel

#pragma once
// Event files: every log entry that the server logs is also appended to an event
// file, one file per day (".efw" while written, ".efs" when closed). A file is a
// 265-byte header (with an optional scrambled password block behind it) followed by
// records, each a 35-byte record header and one log entry in its stream form.
//
// An event stream is used by one thread at a time; the callbacks run on that thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/GlobalMemoryStream.h"
#include "core/platform/Stream.h"
#include "core/records/BaseLogInfo.h"

namespace vistrel {

constexpr uint32_t kEventFileMagic = 0xEA5EA880u;
constexpr uint32_t kEventRecordMagic = 0xE25ED880u;
constexpr int kEventFileHeaderSize = 265;
constexpr int kEventRecordHeaderSize = 35;
constexpr int kEventFileVersion = 2;

// Modes of an event stream.
enum TEventStreamMode : int {
  esmRead = 0,
  esmCreate = 1,
};

// The record header as read or written (the 16 reserved bytes are zero).
struct TEventRecordHeader {
  uint32_t magic = 0;
  // Version 2: the millisecond time stamp of the entry's time. Version 1 files hold
  // a 64-bit integer that readers take directly as a date-time number.
  int64_t time = 0;
  uint8_t kind = 0;
  uint16_t checksum = 0;
  uint32_t length = 0;
};

class TCustomEventStream {
 public:
  // Receives the stream and the record header; returns whether to take the record.
  using TFilterFunc = std::function<bool(TCustomEventStream& stream, const TEventRecordHeader& header)>;
  // Receives the stream and the position reached in it (the request it reports for
  // is whatever the callback captures).
  using TProgressFunc = std::function<void(TCustomEventStream& stream, int64_t position)>;

  virtual ~TCustomEventStream();
  TCustomEventStream(const TCustomEventStream&) = delete;
  TCustomEventStream& operator=(const TCustomEventStream&) = delete;

  // The version this class writes.
  virtual int GetVersion() const { return kEventFileVersion; }
  // The version found in the header of the stream read (0 to 2).
  int GetFileVersion() const { return fileVersion_; }
  // The day number written into the header (days since 1899-12-30).
  int32_t GetCreationDay() const { return creationDay_; }
  virtual int64_t GetSize();
  // Today's day number; the file variant returns the number given by its creator.
  virtual int32_t GetNumber() const;
  virtual std::string GetName() const = 0;

  // Reads up to the next record after the current position that the filter takes;
  // its entry is then available through GetLogInfo. A stream that ends inside a
  // record (a writer that died) ends at its last whole record.
  virtual bool ReadNext();
  // Scans from the start (header and password check included) counting the records
  // that the filter takes, up to n; the last record read is then available.
  virtual int ReadCount(int n);
  virtual bool HasAny() { return ReadCount(1) > 0; }
  // Appends one record at the end. A record that cannot be written whole is taken
  // back, so the stream always ends after a whole record.
  virtual void AppendLogInfo(const TBaseLogInfo& entry);

  // The entry of the last record read, or null when none has been read.
  std::unique_ptr<TBaseLogInfo> GetLogInfo();
  const TEventRecordHeader& GetRecordHeader() const { return header_; }

  void SetFilter(TFilterFunc filter) { filter_ = std::move(filter); }
  void SetProgress(TProgressFunc progress) { progress_ = std::move(progress); }
  int GetRecordsAppended() const { return appended_; }
  int GetMode() const { return mode_; }

 protected:
  TCustomEventStream(const std::string& password, int mode);
  // Creates the underlying stream and writes (create mode) or reads the header. The
  // most derived constructor calls it, when CreateStream is in place.
  void Open();

  virtual std::unique_ptr<TStream> CreateStream() = 0;
  virtual void ReadHeader();
  virtual void ReadRecordHeader();
  virtual void WriteHeader();
  virtual void WriteRecordHeader(uint8_t kind, uint16_t checksum, uint32_t length, int64_t time);
  // Called after each record header is written / read.
  virtual void AfterRecordHeader() {}
  virtual void ReadExtra() {}
  virtual bool FilterRecord();

  TStream& Stream() { return *stream_; }

 private:
  void ReportProgress();
  // False when fewer than `need` bytes are left: the stream ends inside a record.
  bool WholeRecordLeft(int64_t size, int64_t need);
  void ReadRecordData();

  std::string password_;
  int mode_;
  int fileVersion_ = 0;
  int32_t creationDay_ = 0;
  TEventRecordHeader header_;
  bool haveRecord_ = false;
  TGlobalMemoryStream record_;
  TFilterFunc filter_;
  TProgressFunc progress_;
  int appended_ = 0;
  std::unique_ptr<TStream> stream_;
};

class TFileEventStream : public TCustomEventStream {
 public:
  // Mode esmCreate creates the file (mode 0600) and writes the header; an existing
  // file is never replaced (that raises an error and leaves it as it is). Any other
  // mode opens the file for reading, reads the header and checks the password. An
  // empty file name gives a stream in memory.
  TFileEventStream(const std::string& fileName, const std::string& password, int32_t number, int mode);
  // A stream created here and freed without a record appended deletes its file.
  ~TFileEventStream() override;

  int32_t GetNumber() const override { return number_; }
  std::string GetName() const override { return fileName_; }
  const std::string& GetFileName() const { return fileName_; }
  // Appends the record (in the file once this returns: a killed process loses
  // nothing). Flush puts it on the disk; the writer flushes once per batch.
  void AppendLogInfo(const TBaseLogInfo& entry) override;
  // Flushes the file's data to the disk (fdatasync); counted in GetFlushCount.
  void Flush();
  int64_t GetFlushCount() const { return flushes_; }
  // Free bytes available to us as a percentage of the total bytes of the file
  // system that holds the file (truncated); 100 when it cannot be asked.
  int GetFreeSpacePercent() const;

 protected:
  std::unique_ptr<TStream> CreateStream() override;

 private:
  std::string fileName_;
  int32_t number_;
  bool created_ = false;
  int64_t flushes_ = 0;
};

// An event file (".efw") that a killed writer left open: the records that are whole
// are kept, a torn record at the end is cut off, and the file is closed to ".efs" so
// that queries read it. A file that another open file still holds (a running writer)
// is left alone (InUse). Raises on a file that is no event file, a read error, or a
// closed file of the same name.
struct TLeftEventFile {
  bool InUse = false;
  int Records = 0;       // whole records kept
  int64_t CutBytes = 0;  // bytes of the torn record cut off
  std::string Target;    // the closed file
};
TLeftEventFile CloseLeftEventFile(const std::string& path);

}  // namespace vistrel

/*
 * Moves numbers, buffers and counted strings through a stream, and raises an exception when fewer
 * bytes move than were asked for. The fixed-size functions share two templates that copy the
 * value's own bytes. Strings go out as a 32-bit count and then the bytes, with the Windows-1250
 * conversion laid around the raw form. Nothing in the stream names a field, so a reader must make
 * its calls in the order and with the types of the writer.
 */
#include "core/base/StreamEncoding.h"

#include <bit>

#include "core/platform/Cp1250.h"
#include "core/platform/Errors.h"

namespace vistrel {

void CheckStreamCount(int64_t moved, int64_t wanted) {
  if (moved != wanted) throw Exception("Stream I/O error");
}

namespace {
template <class T>
void WriteLE(TStream& s, T value) {
  // Values are copied as they lie in memory, so a big-endian build has to fail here; the same copy
  // would reverse the byte order there.
  static_assert(std::endian::native == std::endian::little);
  CheckStreamCount(s.Write(&value, sizeof value), sizeof value);
}
template <class T>
T ReadLE(TStream& s) {
  T value{};
  CheckStreamCount(s.Read(&value, sizeof value), sizeof value);
  return value;
}

std::string ReadCounted(TStream& s) {
  const int32_t n = ReadInt32(s);
  if (n <= 0) return {};
  // A count beyond the stream's end is a damaged or hostile record: refuse it
  // before allocating anything.
  if (n > s.Remaining()) throw Exception("Stream I/O error");
  std::string bytes(static_cast<size_t>(n), '\0');
  CheckStreamCount(s.Read(bytes.data(), n), n);
  return bytes;
}
}  // namespace

void WriteInt32(TStream& s, int32_t value) { WriteLE(s, value); }
int32_t ReadInt32(TStream& s) { return ReadLE<int32_t>(s); }
void WriteInt32B(TStream& s, uint32_t value) { WriteLE(s, value); }
uint32_t ReadInt32B(TStream& s) { return ReadLE<uint32_t>(s); }
void WriteInt64(TStream& s, int64_t value) { WriteLE(s, value); }
int64_t ReadInt64(TStream& s) { return ReadLE<int64_t>(s); }
void WriteInt16(TStream& s, int16_t value) { WriteLE(s, value); }
int16_t ReadInt16(TStream& s) { return ReadLE<int16_t>(s); }
void WriteDouble(TStream& s, double value) { WriteLE(s, value); }
double ReadDouble(TStream& s) { return ReadLE<double>(s); }

void WriteBuf(TStream& s, const void* data, int64_t count) {
  // A count of 0 is no error, so an empty string writes its count and nothing more.
  if (count > 0) CheckStreamCount(s.Write(data, count), count);
}

void ReadBuf(TStream& s, void* data, int64_t count) {
  if (count > 0) CheckStreamCount(s.Read(data, count), count);
}

void WriteRawStr(TStream& s, const std::string& bytes) {
  WriteInt32(s, static_cast<int32_t>(bytes.size()));
  WriteBuf(s, bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::string ReadRawStr(TStream& s) { return ReadCounted(s); }

// The count is taken after the conversion: "č" is two bytes in UTF-8 but is written with a count
// of 1.
void WriteStr(TStream& s, const std::string& utf8) { WriteRawStr(s, Utf8ToCp1250(utf8)); }

std::string ReadStr(TStream& s) { return Cp1250ToUtf8(ReadCounted(s)); }

void SaveBufferToFile(const void* data, int64_t count, const std::string& fileName) {
  // The file is created before the count is looked at, so an empty buffer still leaves an empty
  // file.
  TFileStream f(fileName, fmCreate);
  if (count > 0 && f.Write(data, count) != count) throw Exception("Stream write error");
}

}  // namespace vistrel

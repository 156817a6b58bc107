#pragma once
// The stream encoding that every record, payload, log entry and settings stream of the
// system uses: little-endian, no alignment, no type tags.
#include <cstdint>
#include <string>

#include "core/platform/Stream.h"

namespace vistrel {

// Raises "Stream I/O error" when moved != wanted.
void CheckStreamCount(int64_t moved, int64_t wanted);

void WriteInt32(TStream& s, int32_t value);
int32_t ReadInt32(TStream& s);
// Identical on the wire; for unsigned and enumerated fields.
void WriteInt32B(TStream& s, uint32_t value);
uint32_t ReadInt32B(TStream& s);
void WriteInt64(TStream& s, int64_t value);
int64_t ReadInt64(TStream& s);
void WriteInt16(TStream& s, int16_t value);
int16_t ReadInt16(TStream& s);
void WriteDouble(TStream& s, double value);
double ReadDouble(TStream& s);
void WriteBuf(TStream& s, const void* data, int64_t count);
void ReadBuf(TStream& s, void* data, int64_t count);

// A 32-bit byte count and the text in Windows-1250 (converted from and to UTF-8).
// A count of 0 or less reads as "" and consumes only the count; a count larger
// than the bytes left raises "Stream I/O error" before anything is allocated.
void WriteStr(TStream& s, const std::string& utf8);
std::string ReadStr(TStream& s);
// The same layout for raw bytes that pass unconverted (scrambled credentials).
void WriteRawStr(TStream& s, const std::string& bytes);
std::string ReadRawStr(TStream& s);

// Creates or truncates the file and writes the bytes; a short write raises
// "Stream write error".
void SaveBufferToFile(const void* data, int64_t count, const std::string& fileName);

}  // namespace vistrel

/*
 * Packs a stream into one of two formats and unpacks either, telling them apart by the first
 * 32-bit word; the second holds the unpacked size. TLZR works on single blocks, marking repeats
 * and runs in 16-bit command words, and each packed block is stored behind a two-byte length. TLZH
 * codes the whole input as one bit stream, with matches in a 4096-byte ring and an adaptive
 * Huffman tree that encoder and decoder must update in the same steps. TLZPacker chooses the
 * method, writes the header and checks the unpacked total. Damage found on the way raises
 * ELZPackerError, at times after output has been written.
 */
#include "core/base/LZPacker.h"

#include <algorithm>
#include <cstring>

namespace vistrel {

namespace {

constexpr uint8_t kFlagCompressed = 0x40;
constexpr uint8_t kFlagCopied = 0x80;
// A stored block is the largest a packer writes: the flag and a whole input block.
constexpr int kMaxPackedBlock = kPackBlockSize + 1;

[[noreturn]] void ReadError() { throw ELZPackerError("Error reading from input stream"); }
[[noreturn]] void WriteError() { throw ELZPackerError("Error writing to output stream"); }
[[noreturn]] void SizeMismatch() { throw ELZPackerError("Original and compressed sizes do not match"); }
[[noreturn]] void Damaged() { throw ELZPackerError("Packed data is damaged"); }

// Up to count bytes; fewer only at the end of the stream.
int64_t ReadUpTo(TStream& s, void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t n = s.Read(p + done, count - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

void ReadExactly(TStream& s, void* buffer, int64_t count) {
  if (ReadUpTo(s, buffer, count) != count) ReadError();
}

void WriteExactly(TStream& s, const void* buffer, int64_t count) {
  if (count > 0 && s.Write(buffer, count) != count) WriteError();
}

void WriteLE32(TStream& s, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  WriteExactly(s, b, 4);
}

uint32_t ReadLE32(TStream& s) {
  uint8_t b[4];
  ReadExactly(s, b, 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Its own inverse: 0xA7 becomes 0x7A and back, so Pack and Unpack share it.
void SwapNibbles(uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t((p[i] << 4) | (p[i] >> 4));
}

int64_t Position(TStream& s) {
  int64_t pos = s.Seek(0, SeekOrigin::Current);
  if (pos < 0) ReadError();
  return pos;
}

}  // namespace

// ---- LZRW1-KH --------------------------------------------------------------------------

bool TLZR::GetMatch(const uint8_t* source, int x, int size, int& matchSize, int& pos) {
  // The two bytes after x may lie in the slack past the block; they only choose a
  // hash slot, and a match there is cut to the block, so they never change the output.
  unsigned key = ((unsigned(source[x]) << 4 ^ source[x + 1]) << 4) ^ source[x + 2];
  // Twelve bits pick one of 4096 slots. Different bytes can share a slot, so the match is compared
  // byte by byte below.
  unsigned hashValue = ((40543u * key) >> 4) & 0x0FFF;
  bool found = false;
  int tmp = hash_[hashValue];
  // The distance must fit 12 bits, and a match is at most 18 bytes because its length less 3 takes
  // 4 bits.
  if (tmp != -1 && x - tmp < 4096) {
    pos = tmp;
    matchSize = 0;
    while (matchSize < 18 && x + matchSize < size && source[x + matchSize] == source[pos + matchSize]) ++matchSize;
    found = matchSize >= 3;
  }
  // Stored as int16_t with -1 for an empty slot, so a block may not be longer than 32768 bytes.
  hash_[hashValue] = static_cast<int16_t>(x);
  return found;
}

// dest[0] is the flag, z marks the place kept for the current command word and y the next free
// byte. An item is a literal byte (bit 0) or a match or run (bit 1). The loop stops once y passes
// size, since the block will then be stored as it is. dest needs room beyond size, because a
// command word and a four-byte run may start at y equal to size.
int TLZR::Compress(const uint8_t* source, int size, uint8_t* dest) {
  std::fill(std::begin(hash_), std::end(hash_), int16_t(-1));
  dest[0] = kFlagCompressed;
  int x = 0, y = 3, z = 1, bit = 0;
  uint16_t command = 0;
  while (x < size && y <= size) {
    // The word is written only when a seventeenth item comes, so the data never ends in an unused
    // command word.
    if (bit > 15) {
      dest[z] = uint8_t(command >> 8);
      dest[z + 1] = uint8_t(command);
      z = y;
      bit = 0;
      y += 2;
    }
    // The limit of 0xFFF keeps the top four bits of run - 16 zero, so the first twelve bits of the
    // item read as distance 0, which no match has. A run of 300 is stored as 0, 1, 28 and the
    // byte.
    int run = 1;
    while (run < 0xFFF && x + run < size && source[x] == source[x + run]) ++run;
    if (run >= 16) {
      dest[y] = 0;
      dest[y + 1] = uint8_t((run - 16) >> 8);
      dest[y + 2] = uint8_t(run - 16);
      dest[y + 3] = source[x];
      y += 4;
      x += run;
      command = uint16_t((command << 1) + 1);
    } else {
      int matchSize = 0, pos = 0;
      if (GetMatch(source, x, size, matchSize, pos)) {
        // Distance 100 and length 5 give 100 * 16 + 2 = 1602, the bytes 0x06 and 0x42.
        unsigned key = (unsigned(x - pos) << 4) + unsigned(matchSize - 3);
        dest[y] = uint8_t(key >> 8);
        dest[y + 1] = uint8_t(key);
        y += 2;
        x += matchSize;
        command = uint16_t((command << 1) + 1);
      } else {
        dest[y++] = source[x++];
        command = uint16_t(command << 1);
      }
    }
    ++bit;
  }
  // Moves the first item's bit to the top and drops bits left from the previous word: after a
  // literal, a literal and a match, 001 becomes 0x2000.
  command = uint16_t(unsigned(command) << (16 - bit));
  dest[z] = uint8_t(command >> 8);
  dest[z + 1] = uint8_t(command);
  // A block that would grow is stored behind the other flag. An empty block also ends here, as the
  // flag alone, one byte long.
  if (y > size) {
    std::memmove(dest + 1, source, size_t(size));
    dest[0] = kFlagCopied;
    y = size + 1;
  }
  return y;
}

// Reverses Compress and returns the unpacked length; dest must hold kPackBlockSize bytes. Each
// item is checked against the end of source and of the block before it is copied, so damaged input
// raises instead of running past either. The lone flag of an empty block gives 0.
int TLZR::Decompress(const uint8_t* source, int size, uint8_t* dest) {
  if (size < 2) return 0;
  if (source[0] == kFlagCopied) {
    if (size - 1 > kPackBlockSize) Damaged();
    std::memcpy(dest, source + 1, size_t(size - 1));
    return size - 1;
  }
  if (size < 3) return 0;
  int x = 3, y = 0, bit = 16;
  uint16_t command = uint16_t(source[1] << 8 | source[2]);
  auto need = [&](int bytes) {
    if (x + bytes > size) Damaged();
  };
  while (x < size) {
    if (bit == 0) {
      need(2);
      command = uint16_t(source[x] << 8 | source[x + 1]);
      bit = 16;
      x += 2;
    }
    if ((command & 0x8000) == 0) {
      need(1);
      if (y >= kPackBlockSize) Damaged();
      dest[y++] = source[x++];
    } else {
      need(2);
      int pos = source[x] << 4 | source[x + 1] >> 4;
      if (pos == 0) {
        need(4);
        int count = (source[x + 1] << 8) + source[x + 2] + 16;
        if (y + count > kPackBlockSize) Damaged();
        std::memset(dest + y, source[x + 3], size_t(count));
        x += 4;
        y += count;
      } else {
        int count = (source[x + 1] & 0x0F) + 3;
        if (pos > y || y + count > kPackBlockSize) Damaged();
        // Byte by byte: a copy may overlap the bytes it writes.
        for (int k = 0; k < count; ++k) dest[y + k] = dest[y - pos + k];
        x += 2;
        y += count;
      }
    }
    command = uint16_t(command << 1);
    --bit;
  }
  return y;
}

// ---- LZHUF -------------------------------------------------------------------------------

namespace {

constexpr int N = 4096;
constexpr int F = 60;
constexpr int THRESHOLD = 2;
constexpr int NIL = N;
// Symbols 0 to 255 are bytes and 256 to 313 are match lengths 3 to 60.
constexpr int N_CHAR = 256 - THRESHOLD + F;  // 314
constexpr int T = N_CHAR * 2 - 1;            // 627
constexpr int R = T - 1;
constexpr unsigned MAX_FREQ = 0x8000;

constexpr uint8_t p_len[64] = {0x03, 0x04, 0x04, 0x04, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x06,
                               0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x07, 0x07,
                               0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07,
                               0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x08, 0x08, 0x08, 0x08,
                               0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
constexpr uint8_t p_code[64] = {0x00, 0x20, 0x30, 0x40, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90,
                                0x94, 0x98, 0x9C, 0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC2,
                                0xC4, 0xC6, 0xC8, 0xCA, 0xCC, 0xCE, 0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC,
                                0xDE, 0xE0, 0xE2, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE, 0xF0, 0xF1, 0xF2, 0xF3,
                                0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// The decoding tables are the inverse of the encoding ones: every byte whose leading
// p_len[i] bits are those of p_code[i] decodes to i.
struct DecodeTables {
  uint8_t code[256];
  uint8_t len[256];
  // The 64 prefixes must share out all 256 byte values without overlap, or an entry would stay
  // unset.
  DecodeTables() {
    for (int i = 0; i < 64; ++i) {
      int shift = 8 - p_len[i];
      for (int b = 0; b < 256; ++b) {
        if ((b >> shift) == (p_code[i] >> shift)) {
          code[b] = uint8_t(i);
          len[b] = p_len[i];
        }
      }
    }
  }
};
const DecodeTables& Tables() {
  static const DecodeTables tables;
  return tables;
}

// Input of the decoder: chunks from the stream, then at most a few zero bytes past
// its end (the bit reader looks up to two bytes ahead of what it uses).
class TBitInput {
 public:
  TBitInput(TStream& s, const std::function<void(int)>& progress) : s_(s), progress_(progress) {}
  int NextByte() {
    if (pos_ == len_) {
      len_ = int(ReadUpTo(s_, buf_, sizeof buf_));
      pos_ = 0;
      if (len_ == 0) {
        // Looking ahead may take two bytes past the end; a third means the data ended before the
        // announced size was reached.
        if (++pastEnd_ > 2) ReadError();
        return 0;
      }
      if (progress_) progress_(len_);
    }
    ++taken_;
    return buf_[pos_++];
  }
  // Bytes of the input handed out, and zero bytes handed out past its end.
  int64_t Taken() const { return taken_; }
  int PastEnd() const { return pastEnd_; }
  // Whether the input holds nothing beyond what was handed out (a byte read to find
  // out stays for Unread).
  bool AtEnd() {
    if (pos_ < len_) return false;
    pos_ = 0;
    len_ = int(ReadUpTo(s_, buf_, 1));
    return len_ == 0;
  }
  // Gives back the bytes read ahead, so the stream stands just past the packed data.
  void Unread() {
    if (len_ > pos_) s_.Seek(-(len_ - pos_), SeekOrigin::Current);
    len_ = pos_ = 0;
  }

 private:
  TStream& s_;
  const std::function<void(int)>& progress_;
  uint8_t buf_[4096];
  int pos_ = 0, len_ = 0, pastEnd_ = 0;
  int64_t taken_ = 0;
};

}  // namespace

struct TLZH::State {
  // The first F - 1 bytes are repeated behind the ring, so F bytes can be compared from any slot
  // without wrapping.
  uint8_t text_buf[N + F - 1];
  int match_position, match_length;
  // Search trees over ring positions. Entries N + 1 to N + 256 of rson are the roots, one for each
  // first byte; dad is NIL for a position in no tree, and dad[NIL] itself may be overwritten
  // freely.
  int lson[N + 1], rson[N + 257], dad[N + 1];
  unsigned freq[T + 1];
  int prnt[T + N_CHAR];
  // A value of T or more marks a leaf and is the symbol plus T; otherwise the children are son[i]
  // and son[i] + 1.
  int son[T];
  unsigned getbuf, getlen, putbuf, putlen;
  TStream* out;
  int64_t written;
  uint8_t outBuf[kPackBlockSize];
  int outLen;

  void InitTree() {
    for (int i = N + 1; i <= N + 256; i++) rson[i] = NIL;
    for (int i = 0; i < N; i++) dad[i] = NIL;
  }

  // Adds the string at r to the tree of its first byte and, on the way down, records the longest
  // earlier match of 3 bytes or more, the nearest one among equals. match_position is the distance
  // less 1: r = 10 and p = 4090 give 16 - 1 = 15.
  void InsertNode(int r) {
    int i, p, cmp = 1;
    const uint8_t* key = &text_buf[r];
    p = N + 1 + key[0];
    rson[r] = lson[r] = NIL;
    match_length = 0;
    for (;;) {
      if (cmp >= 0) {
        if (rson[p] != NIL) {
          p = rson[p];
        } else {
          rson[p] = r;
          dad[r] = p;
          return;
        }
      } else {
        if (lson[p] != NIL) {
          p = lson[p];
        } else {
          lson[p] = r;
          dad[r] = p;
          return;
        }
      }
      for (i = 1; i < F; i++)
        if ((cmp = key[i] - text_buf[p + i]) != 0) break;
      if (i > THRESHOLD) {
        if (i > match_length) {
          match_position = ((r - p) & (N - 1)) - 1;
          if ((match_length = i) >= F) break;
        }
        if (i == match_length) {
          int c = ((r - p) & (N - 1)) - 1;
          if (c < match_position) match_position = c;
        }
      }
    }
    // All F bytes agree, so r takes the place of p, the older copy, which would leave the ring
    // first. dad[p] becomes NIL, so a later DeleteNode(p) does nothing.
    dad[r] = dad[p];
    lson[r] = lson[p];
    rson[r] = rson[p];
    dad[lson[p]] = r;
    dad[rson[p]] = r;
    if (rson[dad[p]] == p)
      rson[dad[p]] = r;
    else
      lson[dad[p]] = r;
    dad[p] = NIL;
  }

  void DeleteNode(int p) {
    int q;
    if (dad[p] == NIL) return;
    if (rson[p] == NIL) {
      q = lson[p];
    } else if (lson[p] == NIL) {
      q = rson[p];
    } else {
      // With two children, the largest node of the left subtree takes the place of p, which keeps
      // the order.
      q = lson[p];
      if (rson[q] != NIL) {
        do {
          q = rson[q];
        } while (rson[q] != NIL);
        rson[dad[q]] = lson[q];
        dad[lson[q]] = dad[q];
        lson[q] = lson[p];
        dad[lson[p]] = q;
      }
      rson[q] = rson[p];
      dad[rson[p]] = q;
    }
    dad[q] = dad[p];
    if (rson[dad[p]] == p)
      rson[dad[p]] = q;
    else
      lson[dad[p]] = q;
    dad[p] = NIL;
  }

  // Builds the first tree with every symbol counted once. Nodes stand in ascending order of count
  // with siblings side by side, and Update and Reconst keep that order. Node 314, for example,
  // joins nodes 0 and 1 with count 2.
  void StartHuff() {
    int i, j;
    for (i = 0; i < N_CHAR; i++) {
      freq[i] = 1;
      son[i] = i + T;
      prnt[i + T] = i;
    }
    i = 0;
    j = N_CHAR;
    while (j <= R) {
      freq[j] = freq[i] + freq[i + 1];
      son[j] = i;
      prnt[i] = prnt[i + 1] = j;
      i += 2;
      j++;
    }
    // Larger than any count, so the scan in Update stops here; the 0 below ends its climb at the
    // root.
    freq[T] = 0xffff;
    prnt[R] = 0;
  }

  // Halves the leaf counts, rounding up so that none becomes 0, and builds the tree again.
  void Reconst() {
    int i, j, k;
    unsigned f;
    j = 0;
    for (i = 0; i < T; i++) {
      if (son[i] >= T) {
        freq[j] = (freq[i] + 1) / 2;
        son[j] = son[i];
        j++;
      }
    }
    for (i = 0, j = N_CHAR; j < T; i += 2, j++) {
      k = i + 1;
      f = freq[j] = freq[i] + freq[k];
      for (k = j - 1; f < freq[k]; k--) {
      }
      k++;
      std::memmove(&freq[k + 1], &freq[k], sizeof(freq[0]) * size_t(j - k));
      freq[k] = f;
      std::memmove(&son[k + 1], &son[k], sizeof(son[0]) * size_t(j - k));
      son[k] = i;
    }
    for (i = 0; i < T; i++) {
      if ((k = son[i]) >= T)
        prnt[k] = i;
      else
        prnt[k] = prnt[k + 1] = i;
    }
  }

  // Counts symbol c once more, from its leaf up to the root. Encoder and decoder must call it
  // after the same symbols, or their trees drift apart.
  void Update(int c) {
    int i, j, l;
    unsigned k;
    if (freq[R] == MAX_FREQ) Reconst();
    c = prnt[c + T];
    do {
      k = ++freq[c];
      // When the count passes its neighbour's, the node changes places with the last one of
      // smaller count. With counts 2, 1, 1, 2 from c on, c swaps with c + 2.
      if (k > freq[l = c + 1]) {
        while (k > freq[++l]) {
        }
        l--;
        freq[c] = freq[l];
        freq[l] = k;
        i = son[c];
        prnt[i] = l;
        if (i < T) prnt[i + 1] = l;
        j = son[l];
        son[l] = i;
        prnt[j] = c;
        if (j < T) prnt[j + 1] = c;
        son[c] = j;
        c = l;
      }
    } while ((c = prnt[c]) != 0);
  }

  // ---- output of the encoder
  void PutByte(uint8_t b) {
    outBuf[outLen++] = b;
    ++written;
    if (outLen == kPackBlockSize) FlushOut();
  }
  void FlushOut() {
    WriteExactly(*out, outBuf, outLen);
    outLen = 0;
  }
  // Adds the top l bits of the 16-bit c; fewer than 8 bits stay pending. With 5 pending, 6 more
  // make 11: one byte goes out and 3 wait.
  void Putcode(unsigned l, unsigned c) {
    putbuf = (putbuf | (c >> putlen)) & 0xFFFF;
    if ((putlen += l) >= 8) {
      PutByte(uint8_t(putbuf >> 8));
      if ((putlen -= 8) >= 8) {
        PutByte(uint8_t(putbuf));
        putlen -= 8;
        putbuf = (c << (l - putlen)) & 0xFFFF;
      } else {
        putbuf = (putbuf << 8) & 0xFFFF;
      }
    }
  }
  // Climbs from leaf to root, so the bits are found in reverse; shifting right puts the bit
  // nearest the root on top. Siblings start at an even index, so the index's lowest bit says which
  // child it is.
  void EncodeChar(unsigned c) {
    unsigned i = 0, j = 0;
    int k = prnt[c + T];
    do {
      i >>= 1;
      if (k & 1) i += 0x8000;
      j++;
    } while ((k = prnt[k]) != R);
    Putcode(j, i);
    Update(int(c));
  }
  // The upper 6 bits of the position go through the table and the lower 6 follow as they are: 200
  // is entry 3 and remainder 8.
  void EncodePosition(unsigned c) {
    unsigned i = c >> 6;
    Putcode(p_len[i], unsigned(p_code[i]) << 8);
    Putcode(6, (c & 0x3f) << 10);
  }

  // ---- input of the decoder
  int GetBit(TBitInput& in) {
    while (getlen <= 8) {
      getbuf = (getbuf | unsigned(in.NextByte()) << (8 - getlen)) & 0xFFFF;
      getlen += 8;
    }
    unsigned i = getbuf;
    getbuf = (getbuf << 1) & 0xFFFF;
    getlen--;
    return int((i & 0x8000) >> 15);
  }
  int GetByte(TBitInput& in) {
    while (getlen <= 8) {
      getbuf = (getbuf | unsigned(in.NextByte()) << (8 - getlen)) & 0xFFFF;
      getlen += 8;
    }
    unsigned i = getbuf;
    getbuf = (getbuf << 8) & 0xFFFF;
    getlen -= 8;
    return int((i & 0xff00) >> 8);
  }
  int DecodeChar(TBitInput& in) {
    unsigned c = unsigned(son[R]);
    while (c < unsigned(T)) {
      c += unsigned(GetBit(in));
      c = unsigned(son[c]);
    }
    c -= T;
    Update(int(c));
    return int(c);
  }
  int DecodePosition(TBitInput& in) {
    const DecodeTables& t = Tables();
    unsigned i = unsigned(GetByte(in));
    unsigned c = unsigned(t.code[i]) << 6;
    unsigned j = t.len[i];
    // The byte read held len prefix bits and 8 - len of the six plain ones, so len - 2 are still
    // to come.
    j -= 2;
    while (j--) i = (i << 1) + unsigned(GetBit(in));
    return int(c | (i & 0x3f));
  }
};

TLZH::TLZH() : s_(new State) {}
TLZH::~TLZH() { delete s_; }

int64_t TLZH::Encode(TStream& input, int64_t count, TStream& output) {
  State& st = *s_;
  st.out = &output;
  st.written = 0;
  st.outLen = 0;
  st.putbuf = st.putlen = 0;
  if (count <= 0) return 0;
  // Buffered input limited to count bytes.
  uint8_t inBuf[4096];
  int inPos = 0, inLen = 0;
  int64_t left = count;
  auto getc = [&]() -> int {
    if (inPos == inLen) {
      if (left <= 0) return -1;
      inLen = int(ReadUpTo(input, inBuf, std::min<int64_t>(left, sizeof inBuf)));
      inPos = 0;
      if (inLen == 0) ReadError();
      left -= inLen;
    }
    return inBuf[inPos++];
  };
  int i, c, len, r, s, last_match_length;
  std::memset(st.text_buf, 0, sizeof st.text_buf);
  st.StartHuff();
  st.InitTree();
  s = 0;
  r = N - F;
  // Data may match these blanks in front of it, so Decode must fill its ring alike.
  for (i = s; i < r; i++) st.text_buf[i] = ' ';
  for (len = 0; len < F && (c = getc()) != -1; len++) st.text_buf[r + len] = uint8_t(c);
  for (i = 1; i <= F; i++) st.InsertNode(r - i);
  st.InsertNode(r);
  do {
    // Near the end the window still holds old bytes that may match; only len bytes are real.
    if (st.match_length > len) st.match_length = len;
    if (st.match_length <= THRESHOLD) {
      st.match_length = 1;
      st.EncodeChar(st.text_buf[r]);
    } else {
      st.EncodeChar(unsigned(255 - THRESHOLD + st.match_length));
      st.EncodePosition(unsigned(st.match_position));
    }
    last_match_length = st.match_length;
    for (i = 0; i < last_match_length && (c = getc()) != -1; i++) {
      st.DeleteNode(s);
      st.text_buf[s] = uint8_t(c);
      if (s < F - 1) st.text_buf[s + N] = uint8_t(c);
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      st.InsertNode(r);
    }
    // The input is used up: the window still slides, but without new bytes, until len reaches 0.
    while (i++ < last_match_length) {
      st.DeleteNode(s);
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      if (--len) st.InsertNode(r);
    }
  } while (len > 0);
  if (st.putlen) st.PutByte(uint8_t(st.putbuf >> 8));
  st.FlushOut();
  return st.written;
}

int64_t TLZH::Decode(TStream& input, TStream& output, uint32_t size, const std::function<void(int)>& progress) {
  State& st = *s_;
  st.out = &output;
  st.written = 0;
  st.outLen = 0;
  st.getbuf = st.getlen = 0;
  TBitInput in(input, progress);
  st.StartHuff();
  int r = N - F;
  std::memset(st.text_buf, 0, sizeof st.text_buf);
  for (int i = 0; i < N - F; i++) st.text_buf[i] = ' ';
  int64_t count = 0;
  while (count < size) {
    int c = st.DecodeChar(in);
    if (c < 256) {
      st.PutByte(uint8_t(c));
      st.text_buf[r++] = uint8_t(c);
      r &= (N - 1);
      count++;
    } else {
      int i = (r - (st.DecodePosition(in) + 1)) & (N - 1);
      int j = c - 255 + THRESHOLD;
      for (int k = 0; k < j && count < size; k++) {
        c = st.text_buf[(i + k) & (N - 1)];
        st.PutByte(uint8_t(c));
        st.text_buf[r++] = uint8_t(c);
        r &= (N - 1);
        count++;
      }
    }
  }
  // The checks below come after the output is written, so a caller has to discard it when they
  // raise.
  st.FlushOut();
  // The codec data has no end mark: the size says when to stop, and the data runs to
  // the input's end, its last byte holding at least one bit used. More whole bytes
  // left, set bits in the padding, or bits taken from beyond the end mean a size that
  // does not fit the data: a program unpacked short must never replace a whole one.
  // (A size that ends inside the last copied run uses the same bits and cannot be told.)
  // The packer pads the last byte with zero bits.
  const int64_t usedBits = 8 * (in.Taken() + in.PastEnd()) - int64_t(st.getlen);
  // With 10 bytes taken, none past the end and 5 bits in hand, 75 bits are used and 5 are padding,
  // which must be zero.
  const int64_t padding = 8 * in.Taken() - usedBits;
  if (padding < 0 || padding >= 8 || (padding > 0 && (st.getbuf & 0xFFFF) >> (16 - padding)) || !in.AtEnd()) {
    in.Unread();
    SizeMismatch();
  }
  in.Unread();
  return st.written;
}

// ---- Packer --------------------------------------------------------------------------------

int TLZPacker::ChooseMethod(TStream& input) {
  if (Method != 2) return Method;
  int64_t start = Position(input);
  int64_t size = input.GetSize() - start;
  if (size < 0x18000) return 0;
  int64_t packed = 0, sampled = 0;
  for (int64_t at : {size / 3, size * 2 / 3}) {
    at -= at % kPackBlockSize;
    if (input.Seek(start + at, SeekOrigin::Begin) != start + at) ReadError();
    int n = int(ReadUpTo(input, in_.data(), kPackBlockSize));
    std::fill(in_.begin() + n, in_.end(), 0);
    packed += lzr_.Compress(in_.data(), n, out_.data());
    sampled += n;
  }
  if (input.Seek(start, SeekOrigin::Begin) != start) ReadError();
  // With Threshold 60, samples of 60000 bytes choose method 1 when they pack to less than 36000.
  return packed * 100 < sampled * Threshold ? 1 : 0;
}

int64_t TLZPacker::Pack(TStream& input, TStream& output) {
  int method = ChooseMethod(input);
  int64_t start = Position(input);
  int64_t size = input.GetSize() - start;
  if (size < 0 || size > 0xFFFFFFFFLL) ReadError();
  WriteLE32(output, method == 1 ? kLZRWPackMagic : kLZHPackMagic);
  WriteLE32(output, uint32_t(size));
  int64_t written = 8;
  if (method != 1) return written + lzh_.Encode(input, size, output);
  int n;
  // A block shorter than full ends the data, so an input that is an exact multiple of the block
  // size, or empty, gets a last block of no bytes.
  do {
    n = int(ReadUpTo(input, in_.data(), kPackBlockSize));
    std::fill(in_.begin() + n, in_.end(), 0);
    int packed = lzr_.Compress(in_.data(), n, out_.data());
    SwapNibbles(out_.data(), packed);
    uint8_t len[2] = {uint8_t(packed), uint8_t(packed >> 8)};
    WriteExactly(output, len, 2);
    WriteExactly(output, out_.data(), packed);
    written += 2 + packed;
  } while (n == kPackBlockSize);
  return written;
}

int64_t TLZPacker::Unpack(TStream& input, TStream& output) {
  Position(input);
  uint32_t magic = ReadLE32(input);
  if (magic != kLZRWPackMagic && magic != kLZHPackMagic) throw ELZPackerError("Input stream contains no valid header");
  uint32_t size = ReadLE32(input);
  int64_t total = 0;
  if (magic == kLZHPackMagic) {
    total = lzh_.Decode(input, output, size, OnProgress);
  } else {
    int n = kPackBlockSize;
    while (n == kPackBlockSize) {
      uint8_t len[2];
      ReadExactly(input, len, 2);
      int packed = len[0] | len[1] << 8;
      if (packed > kMaxPackedBlock) Damaged();
      ReadExactly(input, in_.data(), packed);
      SwapNibbles(in_.data(), packed);
      n = lzr_.Decompress(in_.data(), packed, out_.data());
      WriteExactly(output, out_.data(), n);
      total += n;
      // A stream that unpacks to more than it announced stops here rather than
      // filling the disk: each small item may stand for thousands of bytes.
      if (total > size) SizeMismatch();
    }
  }
  // Catches data that ended early; the check in the loop only catches too much.
  if (total != size) SizeMismatch();
  return total;
}

}  // namespace vistrel

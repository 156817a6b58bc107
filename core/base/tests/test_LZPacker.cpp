#include "core/base/LZPacker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vistrel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pack(const Bytes& input, int method) {
  TLZPacker packer;
  packer.Method = method;
  TMemoryStream in(input), out;
  const int64_t written = packer.Pack(in, out);
  EXPECT_EQ(written, static_cast<int64_t>(out.Bytes().size()));
  return out.Bytes();
}

Bytes Unpack(const Bytes& packed, int* progress = nullptr) {
  TLZPacker packer;
  if (progress) packer.OnProgress = [progress](int n) { *progress += n; };
  TMemoryStream in(packed), out;
  const int64_t written = packer.Unpack(in, out);
  EXPECT_EQ(written, static_cast<int64_t>(out.Bytes().size()));
  return out.Bytes();
}

std::string UnpackError(const Bytes& packed, Bytes* written = nullptr) {
  TLZPacker packer;
  TMemoryStream in(packed), out;
  try {
    packer.Unpack(in, out);
  } catch (const ELZPackerError& e) {
    if (written) *written = out.Bytes();
    return e.what();
  }
  return "no error";
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

const Bytes kLZRWMagic = {0x1F, 0xDA, 0x59, 0x24};
const Bytes kLZHMagic = {0x8E, 0xB8, 0x31, 0x9F};

// Compressible text with some noise, so both codecs meet literals, copies and runs.
Bytes Sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes r;
  const std::string words[] = {"camera ", "record ", "motion ", "frame ", "alarm "};
  while (r.size() < n) {
    unsigned k = rng() % 10;
    if (k < 5) {
      r.insert(r.end(), words[k].begin(), words[k].end());
    } else if (k < 7) {
      r.push_back(static_cast<uint8_t>(rng()));
    } else if (k == 7) {
      r.insert(r.end(), 20 + rng() % 300, static_cast<uint8_t>(rng()));
    } else {
      r.push_back('\n');
    }
  }
  r.resize(n);
  return r;
}

// Streams laid out by hand: the LZRW1-KH blocks have their nibbles exchanged.
struct HandCase {
  const char* name;
  Bytes input;
  Bytes packed;
};

TEST(LZPacker, LZRWStreamsMatchTheHandLayout) {
  const HandCase cases[] = {
      // Empty input: one block of packed length 1 holding the stored flag.
      {"empty", {}, Cat({kLZRWMagic, {0, 0, 0, 0}, {0x01, 0x00}, {0x08}})},
      // Four bytes that do not compress are stored: flag 0x80 and the bytes, 5 in all.
      {"stored", Text("abcd"), Cat({kLZRWMagic, {4, 0, 0, 0}, {0x05, 0x00}, {0x08, 0x16, 0x26, 0x36, 0x46}})},
      // A run of 20 equal bytes: control word 0x8000, then 0, 20 - 16 as 16 bits, 'A'.
      // Unswapped 40 80 00 | 00 00 04 41.
      {"run", Bytes(20, 'A'),
       Cat({kLZRWMagic, {20, 0, 0, 0}, {0x07, 0x00}, {0x04, 0x08, 0x00, 0x00, 0x00, 0x40, 0x14}})},
      // Three literals, then a copy of 6 bytes from offset 3: control word 0001b << 12,
      // the copy item (3 << 4) + (6 - 3). Unswapped 40 10 00 61 62 63 00 33.
      {"copy", Text("abcabcabc"),
       Cat({kLZRWMagic, {9, 0, 0, 0}, {0x08, 0x00}, {0x04, 0x01, 0x00, 0x16, 0x26, 0x36, 0x00, 0x33}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pack(c.input, 1), c.packed);
    EXPECT_EQ(Unpack(c.packed), c.input);
  }
}

TEST(LZPacker, LZHUFStreamMatchesTheHandLayout) {
  // In the initial tree the leaf of 'A' (65) sits 9 levels down: its code, read from
  // the root, is 111001101; padded with zeros it is E6 80.
  const Bytes packed = Cat({kLZHMagic, {1, 0, 0, 0}, {0xE6, 0x80}});
  EXPECT_EQ(Pack(Text("A"), 0), packed);
  int progress = 0;
  EXPECT_EQ(Unpack(packed, &progress), Text("A"));
  EXPECT_EQ(progress, 2);  // the decoder took both codec bytes
  // An empty input has no codec data at all.
  EXPECT_EQ(Pack({}, 0), Cat({kLZHMagic, {0, 0, 0, 0}}));
  EXPECT_EQ(Unpack(Cat({kLZHMagic, {0, 0, 0, 0}})), Bytes());
}

TEST(LZPacker, BothCodecsRoundTrip) {
  const size_t sizes[] = {1, 2, 3, 17, 100, 4095, 4096, 32767, 32768, 32769, 65536, 200000};
  for (size_t n : sizes) {
    for (int method : {0, 1}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, method " + std::to_string(method));
      const Bytes input = Sample(n, static_cast<unsigned>(n));
      const Bytes packed = Pack(input, method);
      EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), method == 1 ? kLZRWMagic : kLZHMagic);
      EXPECT_EQ(Unpack(packed), input);
    }
  }
}

TEST(LZPacker, LZRWCutsTheInputIntoFullBlocksAndAnEmptyLastOne) {
  const Bytes input = Sample(65536, 7);
  const Bytes packed = Pack(input, 1);
  // Walk the blocks: two full ones and a third that holds only the stored flag.
  std::vector<int> lengths;
  size_t at = 8;
  while (at < packed.size()) {
    int len = packed[at] | packed[at + 1] << 8;
    lengths.push_back(len);
    at += 2 + static_cast<size_t>(len);
  }
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[2], 1);
  EXPECT_EQ(packed.back(), 0x08);
  EXPECT_EQ(at, packed.size());
}

TEST(LZPacker, AnIncompressibleBlockIsStoredOneByteLonger) {
  std::mt19937 rng(3);
  Bytes input(1000);
  for (auto& b : input) b = static_cast<uint8_t>(rng());
  const Bytes packed = Pack(input, 1);
  ASSERT_EQ(packed.size(), 8u + 2 + 1001);
  EXPECT_EQ(packed[8] | packed[9] << 8, 1001);
  EXPECT_EQ(packed[10], 0x08);  // 0x80 with its nibbles exchanged
  EXPECT_EQ(Unpack(packed), input);
}

TEST(LZPacker, MethodTwoSamplesOnlyLargeInputs) {
  TLZPacker packer;
  packer.Method = 2;
  // Below 0x18000 bytes: LZHUF without sampling, even for a run that LZRW1-KH packs well.
  TMemoryStream small(Bytes(0x17FFF, 'x'));
  EXPECT_EQ(packer.ChooseMethod(small), 0);
  // Long runs pack far below 40 %: LZRW1-KH; the position stays where it was.
  TMemoryStream runs(Bytes(0x18000 + 10, 'x'));
  runs.SetPosition(5);
  EXPECT_EQ(packer.ChooseMethod(runs), 1);
  EXPECT_EQ(runs.GetPosition(), 5);
  // Noise does not: LZHUF.
  std::mt19937 rng(1);
  Bytes noise(0x20000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  TMemoryStream noisy(noise);
  EXPECT_EQ(packer.ChooseMethod(noisy), 0);
  TMemoryStream out;
  noisy.SetPosition(0);
  packer.Pack(noisy, out);
  EXPECT_EQ(Bytes(out.Bytes().begin(), out.Bytes().begin() + 4), kLZHMagic);
}

TEST(LZPacker, PackStartsAtTheInputPosition) {
  const Bytes input = Text("skipped|packed part");
  for (int method : {0, 1}) {
    TLZPacker packer;
    packer.Method = method;
    TMemoryStream in(input), out;
    in.SetPosition(8);
    packer.Pack(in, out);
    EXPECT_EQ(Unpack(out.Bytes()), Text("packed part"));
  }
}

TEST(LZPacker, BrokenStreamsRaiseTheirErrors) {
  const Bytes lzrw = Pack(Text("abcabcabc"), 1);
  const Bytes lzh = Pack(Sample(5000, 2), 0);
  Bytes badMagic = lzrw;
  badMagic[0] ^= 1;
  const Bytes cutBlock(lzrw.begin(), lzrw.end() - 1);
  Bytes longBlock = lzrw;
  longBlock[8] = 0xFF;  // a packed length beyond any block
  longBlock[9] = 0xFF;
  Bytes cutLzh(lzh.begin(), lzh.begin() + static_cast<long>(lzh.size() / 2));
  // LZHUF data has no end mark of its own: only its size says where it stops.
  auto lzhOfSize = [&](uint32_t size) {
    Bytes b = lzh;
    for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    return b;
  };
  const Bytes lzhWithMore = Cat({lzh, {0}});
  const struct {
    const char* name;
    Bytes packed;
    const char* error;
  } cases[] = {
      {"no header", {0x1F, 0xDA}, "Error reading from input stream"},
      {"no size", kLZRWMagic, "Error reading from input stream"},
      {"wrong magic", badMagic, "Input stream contains no valid header"},
      {"block cut short", cutBlock, "Error reading from input stream"},
      {"no block length", Cat({kLZRWMagic, {9, 0, 0, 0}}), "Error reading from input stream"},
      {"block length beyond a block", longBlock, "Packed data is damaged"},
      {"LZHUF data cut short", cutLzh, "Error reading from input stream"},
      {"LZHUF size below its data", lzhOfSize(4900), "Original and compressed sizes do not match"},
      // "A" alone is the nine bits 111001101, padded with zeros (see the hand layout).
      {"LZHUF size 0 with data", Cat({kLZHMagic, {0, 0, 0, 0}, {0xE6, 0x80}}),
       "Original and compressed sizes do not match"},
      {"LZHUF padding with a bit set", Cat({kLZHMagic, {1, 0, 0, 0}, {0xE6, 0xC0}}),
       "Original and compressed sizes do not match"},
      {"LZHUF size one above its data", lzhOfSize(5001), "Original and compressed sizes do not match"},
      {"LZHUF data with a byte more", lzhWithMore, "Original and compressed sizes do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnpackError(c.packed), c.error);
  }
}

TEST(LZPacker, AChangedSizeRaisesAfterTheDataIsWritten) {
  const Bytes input = Sample(1000, 4);
  Bytes packed = Pack(input, 1);
  packed[5] ^= 0x10;  // 1000 + 4096
  Bytes written;
  EXPECT_EQ(UnpackError(packed, &written), "Original and compressed sizes do not match");
  EXPECT_EQ(written, input);
}

// Items that point outside their block or output, laid out by hand (nibbles exchanged).
TEST(LZPacker, HostileLZRWItemsRaiseInsteadOfWritingOutside) {
  auto block = [](Bytes raw, uint32_t size) {
    for (auto& b : raw) b = static_cast<uint8_t>(b << 4 | b >> 4);
    Bytes len = {static_cast<uint8_t>(raw.size()), static_cast<uint8_t>(raw.size() >> 8)};
    return Cat({kLZRWMagic, {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)}, len, raw});
  };
  Bytes manyRuns = {0x40, 0xFF, 0xFF};
  for (int i = 0; i < 9; ++i) manyRuns.insert(manyRuns.end(), {0x00, 0x0F, 0xEF, 0x41});  // 9 x 4095 > 32768
  const struct {
    const char* name;
    Bytes packed;
  } cases[] = {
      {"copy before the block's start", block({0x40, 0x80, 0x00, 0x00, 0x53}, 8)},
      {"copy item cut short", block({0x40, 0x80, 0x00, 0x00}, 8)},
      {"run item cut short", block({0x40, 0x80, 0x00, 0x00, 0x00, 0x04}, 20)},
      {"runs beyond a block", block(manyRuns, 40000)},
      {"control word cut short",
       block({0x40, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 0x00},
             17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnpackError(c.packed), "Packed data is damaged");
  }
}

TEST(LZPacker, AStreamThatUnpacksToMoreThanItsSizeStops) {
  // Blocks of 32768 bytes (eight runs of 4095 and eight literals) that announce 10
  // bytes: the first block already says otherwise, and the rest is never unpacked.
  Bytes raw = {0x40, 0xFF, 0x00};
  for (int i = 0; i < 8; ++i) raw.insert(raw.end(), {0x00, 0x0F, 0xEF, 0x41});
  for (int i = 0; i < 8; ++i) raw.push_back('z');
  for (auto& b : raw) b = static_cast<uint8_t>(b << 4 | b >> 4);
  const Bytes len = {static_cast<uint8_t>(raw.size()), static_cast<uint8_t>(raw.size() >> 8)};
  Bytes packed = Cat({kLZRWMagic, {10, 0, 0, 0}});
  for (int i = 0; i < 1000; ++i) packed = Cat({packed, len, raw});
  Bytes written;
  EXPECT_EQ(UnpackError(packed, &written), "Original and compressed sizes do not match");
  EXPECT_EQ(written.size(), 32768u);
}

}  // namespace
}  // namespace vistrel

// The box-tree walk on files made by hand: a sound tree passes, and each
// kind of fault is caught and named by its path.
#include "box_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace capmux::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, the order of every size and field in a box: U32(0x200) gives 00 00 02 00. U16 keeps
// only the low 16 bits of its argument.
Bytes U16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// The high word goes first, so U64(21) is four zero bytes and then 00 00 00 15.
Bytes U64(uint64_t v) {
  Bytes b = U32(static_cast<uint32_t>(v >> 32));
  const Bytes low = U32(static_cast<uint32_t>(v));
  b.insert(b.end(), low.begin(), low.end());
  return b;
}
Bytes Text(std::string_view text) { return {text.begin(), text.end()}; }
Bytes Zeros(size_t n) { return Bytes(n, 0); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A box of the given parts; declared, when given, is the size it claims.
Bytes Box(std::string_view type, std::initializer_list<Bytes> parts = {}, std::optional<uint32_t> declared = {}) {
  const Bytes content = Join(parts);
  // The size counts the 8-byte header and the joined parts unless declared is given. A declared
  // size changes only the number written, never the bytes that follow, which is how the cases
  // build boxes whose size lies.
  return Join({U32(declared.value_or(static_cast<uint32_t>(8 + content.size()))), Text(type), content});
}

const Bytes kFtyp = Box("ftyp", {Text("qt  "), U32(0x200), Text("qt  ")});  // 20 bytes
// An 8-byte box with no content, so a box that follows kFtyp and kWide starts at offset 28.
const Bytes kWide = Box("wide");
// 108 bytes, so a box that follows it directly inside a moov at offset 20 starts at offset 136.
const Bytes kMvhd = Box("mvhd", {Zeros(100)});

// 33 bytes: version and flags, two four-character fields, 12 zero bytes and one last byte.
Bytes Hdlr(std::string_view subtype) { return Box("hdlr", {U32(0), Text("mhlr"), Text(subtype), Zeros(12), {0}}); }

// 37 bytes as built. A declared size lets a case make it claim more than it holds.
Bytes Esds(std::optional<uint32_t> declared = {}) { return Box("esds", {U32(0), Zeros(25)}, declared); }

// QuickTime's sound description of AAC: the fixed fields of its version,
// then the 'wave' extension.
Bytes Mp4a(uint16_t version, size_t fixedBytes, const Bytes& esds = Esds()) {
  const Bytes wave = Box("wave", {Box("frma", {Text("mp4a")}), esds, Box(std::string_view("\0\0\0\0", 4))});
  // The 8 zero bytes and the 16-bit version take the first 10 bytes, so the fixed part comes to
  // exactly fixedBytes. fixedBytes must be at least 10, or the subtraction wraps.
  return Box("mp4a", {Zeros(8), U16(version), Zeros(fixedBytes - 10), wave});
}
// The fixed sizes the walk expects for each sound version. Any version other than 0 or 1 gets 64
// bytes.
Bytes Mp4a(uint16_t version) { return Mp4a(version, version == 0 ? 28 : version == 1 ? 44 : 64); }

// 78 fixed bytes of the video description, then two child boxes that must fill the rest of avc1.
Bytes Avc1() { return Box("avc1", {Zeros(78), Box("avcC", {Zeros(11)}), Box("pasp", {U32(1), U32(1)})}); }

// stsd always holds the single entry given, so when entries is not 1 its count disagrees with what
// it holds.
Bytes Trak(std::string_view handler, const Bytes& entry, uint32_t entries = 1) {
  const Bytes dinf = Box("dinf", {Box("dref", {U32(0), U32(1), Box("url ", {U32(1)})})});
  const Bytes stbl = Box("stbl", {Box("stsd", {U32(0), U32(entries), entry}), Box("stts", {U32(0), U32(0)})});
  return Box("trak", {Box("tkhd", {Zeros(84)}),
                      Box("mdia", {Box("mdhd", {Zeros(24)}), Hdlr(handler),
                                   Box("minf", {Box("smhd", {Zeros(8)}), Hdlr("url "), dinf, stbl})})});
}

Bytes DataBox(std::string_view text) { return Box("data", {U32(1), U32(0), Text(text)}); }

// ISO's meta: version and flags before the children.
Bytes IsoMeta() { return Box("meta", {U32(0), Hdlr("mdir"), Box("ilst", {Box("\xA9too", {DataBox("capmux")})})}); }

// QuickTime's meta: the children right after the header.
Bytes QuickTimeMeta() {
  // keys carries its own version, flags and count before its entry. The item in ilst is typed by
  // the key's index as four bytes.
  return Box("meta", {Hdlr("mdta"), Box("keys", {U32(0), U32(1), Box("mdta", {Text("title")})}),
                      Box("ilst", {Box(std::string_view("\0\0\0\1", 4), {DataBox("take")})})});
}

// 12 bytes. Cutting 14 bytes from the recording removes it and 2 bytes of the moov before it.
const Bytes kSkip = Box("skip", {Text("CPTF")});

// path and fault are matched as substrings of a single line of the report.
struct TreeCase {
  const char* name;
  Bytes file;
  const char* path;   // nullptr: the tree is sound
  const char* fault;  // what its line says after the path
};

TEST(BoxTreeTest, SoundTreesPassAndEachFaultIsNamed) {
  // Offsets: ftyp 0, wide 20, mdat 28 (24 bytes), moov 52. The second trak is reported as trak[1],
  // and a lone trak carries no index.
  const Bytes recording =
      Join({kFtyp, kWide, Box("mdat", {Zeros(16)}),
            Box("moov", {kMvhd, Trak("vide", Avc1()), Trak("soun", Mp4a(1)), Box("udta", {IsoMeta()})}), kSkip});
  const Bytes moov = Box("moov", {kMvhd, Trak("soun", Mp4a(1))});
  const Bytes quickTime =
      Box("moov", {kMvhd, Trak("soun", Mp4a(0)), Trak("soun", Mp4a(2)), Box("udta", {QuickTimeMeta()})});
  // An esds that claims the terminator after it and 4 bytes more.
  const Bytes overlong = Esds(static_cast<uint32_t>(Esds().size() + 8 + 4));
  // Offsets in the faults follow from the sizes above. In the udta case, meta starts at 144 and
  // ends at 144 + 83 = 227. In the size-0 case, free follows mvhd at 20 + 8 + 108 = 136. In the
  // version-1 case, the walk skips 44 fixed bytes where only 28 were written, so it reads its next
  // header 16 bytes into wave.
  const TreeCase cases[] = {
      {"a recording's tree", recording, nullptr, nullptr},
      {"QuickTime meta, sound descriptions of version 0 and 2", Join({kFtyp, quickTime}), nullptr, nullptr},
      {"a 64-bit size and a last box of size 0",
       Join({kFtyp, U32(1), Text("mdat"), U64(16 + 5), Zeros(5), moov, Box("skip", {Text("CPTF")}, 0)}), nullptr,
       nullptr},
      {"a child runs past its parent",
       Join({kFtyp, Box("moov", {kMvhd, Trak("vide", Avc1()), Trak("soun", Mp4a(1, 44, overlong))})}),
       "moov/trak[1]/mdia/minf/stbl/stsd/mp4a/wave", "runs 4 bytes past its parent"},
      {"bytes left after a container's last child",
       Join({kFtyp, Box("moov", {kMvhd, Box("udta", {IsoMeta(), Zeros(4)})})}), "moov/udta",
       "bytes at offset 227 after its last child are no box"},
      {"size 0 inside a container", Join({kFtyp, Box("moov", {kMvhd, Box("free", {Zeros(8)}, 0)})}), "moov",
       "child 'free' at offset 136 has size 0"},
      {"a size below the header's own", Join({kFtyp, Box("free", {}, 4), moov}), "top level",
       "box 'free' at offset 20 has size 4, less than its 8-byte header"},
      {"a 64-bit size below the header's own", Join({kFtyp, U32(1), Text("mdat"), U64(8), moov}), "top level",
       "box 'mdat' at offset 20 has size 8, less than its 16-byte header"},
      {"a file cut inside a box", Bytes(recording.begin(), recording.end() - 14), "top level",
       "box 'moov' at offset 52 runs 2 bytes past the end of the file"},
      {"a file cut inside a box header", Join({kFtyp, kWide, Zeros(5)}), "top level",
       "the file ends 5 bytes into a box header at offset 28"},
      {"a sound description that says version 1 without its fields",
       Join({kFtyp, Box("moov", {kMvhd, Trak("soun", Mp4a(1, 28))})}), "moov/trak/mdia/minf/stbl/stsd/mp4a",
       "past its parent"},
      {"an entry count that is off", Join({kFtyp, Box("moov", {kMvhd, Trak("soun", Mp4a(1), 2)})}),
       "moov/trak/mdia/minf/stbl/stsd", "says it holds 2 entries, holds 1"},
      {"an empty file", {}, "top level", "the file is empty"},
  };
  // Each case rewrites the same file with trunc, so no bytes remain from an earlier, longer case.
  TempDir dir;
  for (const TreeCase& c : cases) {
    const std::string path = dir.path("tree.mp4");
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the walk opens the file.
    std::ofstream(PathFromUtf8(path), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
    const std::string problems = BoxTreeProblems(path);
    if (c.path == nullptr) {
      EXPECT_EQ(problems, "") << c.name;
      continue;
    }
    const std::string line = std::string(c.path) + ": ";
    // Only the line that starts at this path is searched for the fault. When it is the last line,
    // find yields npos and substr takes the rest of the report.
    const size_t at = problems.find(line);
    ASSERT_NE(at, std::string::npos) << c.name << ": no fault at " << c.path << ", found:\n" << problems;
    EXPECT_NE(problems.substr(at, problems.find('\n', at) - at).find(c.fault), std::string::npos) << c.name << ":\n"
                                                                                                  << problems;
  }
}

// A file past 4 GiB, sparse on the disk: only its headers are read, and the
// offsets in the faults are whole 64-bit values.
TEST(BoxTreeTest, ReadsFilesBeyondFourGibibytesByTheirHeaders) {
  // 5 GiB is more than a 32-bit size can hold, so mdat needs the 64-bit form: size 1, then the
  // real size after the type.
  constexpr uint64_t kMdatSize = 5ull << 30;
  const Bytes mdatHeader = Join({U32(1), Text("mdat"), U64(kMdatSize)});
  const Bytes tail = Join({Box("moov", {kMvhd, Trak("soun", Mp4a(2))}), kSkip});
  TempDir dir;
  const std::string path = dir.path("large.mp4");
  // 20 + 5 GiB, above 2^32, so the offset in the fault proves it was not cut to 32 bits.
  const uint64_t moovAt = kFtyp.size() + kMdatSize;
  {
    // Written past its end, the file keeps a hole where the media would be.
    std::ofstream out(PathFromUtf8(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(kFtyp.data()), static_cast<std::streamsize>(kFtyp.size()));
    out.write(reinterpret_cast<const char*>(mdatHeader.data()), static_cast<std::streamsize>(mdatHeader.size()));
    // Seeking past the end and writing leaves a gap that reads as zeros, and on most file systems
    // takes no disk space.
    out.seekp(static_cast<std::streamoff>(moovAt));
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.good());
  }
  EXPECT_TRUE(BoxTreeIsSound(path));

  // Removes kSkip and one more byte, so moov runs exactly 1 byte past the end of the file.
  std::filesystem::resize_file(PathFromUtf8(path), moovAt + tail.size() - kSkip.size() - 1);
  EXPECT_NE(BoxTreeProblems(path).find("box 'moov' at offset " + std::to_string(moovAt) + " runs 1 bytes past"),
            std::string::npos)
      << BoxTreeProblems(path);
}

}  // namespace
}  // namespace capmux::testing

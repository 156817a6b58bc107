// kelpack: builds the update package of a program, as the maker's release does:
//   kelpack <program file> <package id> <main window caption> <package file> [method]
// The package holds the header (the program's version from its version note, the
// package id and the caption) and the packed program file; method 0 LZHUF, 1
// LZRW1-KH, 2 (the default) chosen by the packer. scripts/make-update-package.sh
// names the package and signs it.
#include <cstdio>
#include <string>

#include "core/base/LZPacker.h"
#include "core/base/MachineInfo.h"
#include "core/base/StringTools.h"
#include "core/net/UpdatePackage.h"
#include "core/net/VersionManager.h"
#include "core/platform/File.h"
#include "core/platform/Stream.h"

int main(int argc, char** argv) {
  using namespace vistrel;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: kelpack <program file> <package id> <caption> <package file> [method 0|1|2]\n");
    return 2;
  }
  try {
    const std::string program = argv[1];
    TUpdatePackageHeader header;
    if (!Tdm_VersionManager::GetFileVersion(program, header.Major, header.Minor, header.Release, header.Build)) {
      throw Exception("The program carries no version note: " + program);
    }
    const int id = StrToIntDef0(argv[2]);
    if (id <= 0 || id > 65535) throw Exception(std::string("Invalid package id: ") + argv[2]);
    header.PackageId = uint16_t(id);
    header.Caption = argv[3];
    TLZPacker packer;
    packer.Method = argc == 6 ? StrToIntDef0(argv[5]) : 2;
    if (packer.Method < 0 || packer.Method > 2) throw Exception(std::string("Invalid method: ") + argv[5]);
    TMemoryStream out;
    const auto head = BuildUpdatePackageHeader(header);
    out.WriteBuffer(head.data(), int64_t(head.size()));
    {
      TFileStream in(program, fmOpenRead);
      packer.Pack(in, out);
    }
    SaveFileAtomically(argv[4], std::string(out.Bytes().begin(), out.Bytes().end()), 0644);
    std::printf("%s: version %u.%u.%u.%u, package id %d\n", argv[4], header.Major, header.Minor, header.Release,
                header.Build, id);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelpack: %s\n", e.what());
    return 1;
  }
}

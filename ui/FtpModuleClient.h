#pragma once
// The FTP module as the FTP folder browser's client.
#include <memory>

#include "ui/FtpDirBrowse.h"

namespace vistrel {

// A fresh FTP module behind IFtpFolderClient (what BrowseFtpFolder creates for one use).
std::unique_ptr<IFtpFolderClient> MakeFtpModuleClient();

}  // namespace vistrel

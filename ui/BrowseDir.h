#pragma once
// The folder browser of the desktop: the operator picks a local folder.
#include <QWidget>
#include <string>

class QLineEdit;

namespace vistrel {

// True when a folder was chosen; path then holds it. The dialog starts at path
// when that is a folder.
bool BrowseForFolder(const std::string& title, std::string& path, QWidget* owner = nullptr);
// The same, writing the chosen folder into the edit.
bool BrowseForFolderEdit(const std::string& title, QLineEdit* edit, QWidget* owner = nullptr);

}  // namespace vistrel

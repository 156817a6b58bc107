/*
 * Wraps Qt's folder dialog for a string and, on top of that, for a line edit whose text is both
 * start folder and result.
 */
#include "ui/BrowseDir.h"

#include <QFileDialog>
#include <QLineEdit>

#include "ui/FormLanguage.h"

namespace vistrel {

bool BrowseForFolder(const std::string& title, std::string& path, QWidget* owner) {
  const QString chosen = QFileDialog::getExistingDirectory(owner, QStr(title), QStr(path), QFileDialog::ShowDirsOnly);
  // Qt returns an empty string on cancel; path then keeps its old value.
  if (chosen.isEmpty()) return false;
  path = StdStr(chosen);
  return true;
}

bool BrowseForFolderEdit(const std::string& title, QLineEdit* edit, QWidget* owner) {
  std::string path = edit ? StdStr(edit->text()) : std::string();
  if (!BrowseForFolder(title, path, owner)) return false;
  if (edit) edit->setText(QStr(path));
  return true;
}

}  // namespace vistrel

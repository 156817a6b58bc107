#pragma once
// The body of the viewer program vtsviewer: one instance per user ("VTSVIEWER"; a
// second start ends silently), the record viewer window as its only window, its log
// "<home>/vtsviewer.log". Without an argument it plays the record folders of the
// home's "vistrel.ini"; with the launch argument the records of the server it names
// (an empty host: the local folders again).
#include <memory>
#include <string>
#include <vector>

namespace vistrel {

class TNamedMutex;

// Appends "dd.mm.yy hh:nn:ss:zzz - " + the line (line breaks as blanks) + CR LF to the
// log; errors are swallowed.
void WriteViewerLogLine(const std::string& path, const std::string& text);

// The viewer's instance lock "VTSVIEWER"; null when another viewer holds it.
std::unique_ptr<TNamedMutex> TakeViewerInstance();

// Runs the program (a QApplication exists, the instance lock is held); the exit code.
int RunVtsViewer(const std::vector<std::string>& arguments);

}  // namespace vistrel

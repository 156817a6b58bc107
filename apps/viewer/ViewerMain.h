#pragma once
// The body of the viewer program vtsviewer: one instance per user ("VTSVIEWER"; a
// second start ends silently), the record viewer window as its only window, its log
// "<home>/vtsviewer.log". Without an argument it plays the record folders of the
// home's "vistrel.ini"; with the launch argument the records of the server it names
// (an empty host: the local folders again). SIGTERM and SIGINT end it cleanly, its
// window closed and the end logged, whatever window shows.
#include <memory>
#include <string>
#include <vector>

namespace vistrel {

class MessageLoop;
class TNamedMutex;

// Appends "dd.mm.yy hh:nn:ss:zzz - " + the line (line breaks as blanks) + CR LF to the
// log; errors are swallowed.
void WriteViewerLogLine(const std::string& path, const std::string& text);

// The viewer's instance lock "VTSVIEWER"; null when another viewer holds it.
std::unique_ptr<TNamedMutex> TakeViewerInstance();

// The language of the windows: the launch argument's when it names one, else the
// home's "RK_VTS_LG" when there is a configuration, else Czech. A malformed argument
// raises its error.
int ViewerLanguage(const std::vector<std::string>& arguments, const std::string& iniPath);

// Runs the program (a QApplication exists, the instance lock is held); the exit code.
// Errors of the window's handlers go to the log and to a message.
int RunVtsViewer(const std::vector<std::string>& arguments);

// Ends the program cleanly from any thread (a signal's): the main loop's quit ends
// every window loop, modal ones included, and the window as its closing would.
void RequestViewerEnd(MessageLoop& mainLoop);

}  // namespace vistrel

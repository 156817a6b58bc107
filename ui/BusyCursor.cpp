/*
 * Pushes the wait cursor on Qt's override stack and pops it on destruction.
 */
#include "ui/BusyCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace vistrel {

TBusyCursor::TBusyCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }

TBusyCursor::~TBusyCursor() { QGuiApplication::restoreOverrideCursor(); }

}  // namespace vistrel

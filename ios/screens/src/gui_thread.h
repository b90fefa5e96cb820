// Runs work on Qt's GUI thread and waits for it: directly when already there, queued to it from any other
// thread (the wait also ends when the application goes away before the work ran). False, without running it,
// when the process has no application object.
#pragma once

#include <functional>

namespace zentaro::screens {

bool runOnGuiThread(const std::function<void()> &work);
// The same without waiting: from another thread the work is queued to the GUI thread and this returns at once.
bool postToGuiThread(std::function<void()> work);

}  // namespace zentaro::screens

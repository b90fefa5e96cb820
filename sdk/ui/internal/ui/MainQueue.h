// The main queue on Qt's GUI thread. Once a QCoreApplication exists, the library installs an executor into
// the platform's main queue, so every main-queue item runs on the GUI thread in a later turn of its event
// loop; when the application object goes, the queue's own thread takes over again.
#pragma once

namespace quillon::ui {

// Installs the executor if an application object exists and none is installed yet. The library calls this
// at its first use, for an application object made before the library was loaded; later ones install it
// themselves when they start.
void ensureMainExecutor();

}  // namespace quillon::ui

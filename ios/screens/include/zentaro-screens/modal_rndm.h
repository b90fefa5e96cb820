// The random-seeding screen: the touch collector's window, in which the user taps a drawing area until the
// collector has gathered enough good samples, or cancels. GUI thread only; the collector's worker thread comes
// through the seeding hook the library installs.
#pragma once

#include <winapi/export.h>

struct BIO_STATE;

class ZT_EXPORT ModalRndm {
public:
    // Shows the screen full-window and waits in a nested event loop until the collection is complete or the
    // user confirmed the cancel (SCARD_W_CANCELLED_BY_USER is then the context's result); answers 0.
    static int show_dialog(BIO_STATE *ctx);
};

// The simulator's side of the virtual reader driver of vsmartcard-vpcd. The driver listens on a TCP port per
// reader slot; a card is inserted by connecting to it and removed by closing the connection. Every message is a
// 2-byte big-endian length and its payload: an APDU (answered the same way), or one control byte (power off 0,
// power on 1, reset 2, the ATR asked 4, answered with the ATR).
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>

#include "cardsim/card.h"

namespace cardsim {

// Connects to the driver's port on 127.0.0.1: the socket, or -1.
int ConnectToDriver(uint16_t port);

// Why serving a card ended.
enum class ServeEnd {
    Connection,  // the driver closed the connection (pcscd stopped), or it was shut down from elsewhere
    Card,  // the card went: a scripted fault removed it
};

// Serves the card on a connected socket until the driver closes it, the socket is shut down from elsewhere, or a
// scripted fault removes the card; the card, and `front` that its commands go through (the card itself when
// empty), are used under the mutex only. Does not close the socket.
ServeEnd ServeDriver(int socket, Card &card, const TransmitFn &front, std::mutex &mutex);

}  // namespace cardsim

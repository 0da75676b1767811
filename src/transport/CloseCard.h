// Ending a card's registration: what the application's close and a request that
// finds its card gone both run, and the failure policies that close a card found
// gone. It stands with the transfers because the close sends a request of its own.
#pragma once

#include "cards/CardTable.h"
#include "cards/HandleTable.h"
#include "cards/RequestFailure.h"
#include "platform/Win32.h"

namespace merlox {

// Closes the registration of `ref`: switches its analog inputs back when the
// library had switched them on, ends it (its number free, or removed for a card
// found gone), ends the transfers still pending on its handles and closes them,
// waiting for the driver no later than `deadline`. False, with nothing changed,
// when the registration is no longer open.
bool CloseCard(const CardRef& ref, CardEnd end, CloseDeadline deadline);

// The close a failed request runs when the driver says the card has gone.
bool CloseGoneCard(const CardRef& ref);

// A card found gone is closed, its slot left removed, and the request reports
// 1617; anything else comes back as the driver's error and the card stays open.
// The OUT transfers, the serial-number read, a bulk transfer whose handle could
// not be had.
inline constexpr FailurePolicy kCloseGoneCard{false, &CloseGoneCard};
// As kCloseGoneCard, unless the registration ended while the request was out:
// a bulk transfer that a close ended reports what became of its card.
inline constexpr FailurePolicy kCloseGoneUnlessEnded{true, &CloseGoneCard};

}  // namespace merlox

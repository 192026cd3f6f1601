/*
 * Turns the host's break test into an exception; without a host nothing happens.
 */
#include "c4dcancel.h"

#include "hostapi.h"

void checkForBreak() {
  if (hostapi::Host *h = hostapi::host(); h && h->testBreak())
    throw CommandCancelled();
}

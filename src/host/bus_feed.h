#pragma once
// The pipeline's event bus as the host's dispatcher reads it.

#include <memory>

#include "host/services.h"
#include "pipeline/event_bus.h"

namespace talvik::host {

// Wraps a bus receiver (subscribe it when the host starts). `close` makes a blocked `next`
// return within a fraction of a second.
std::unique_ptr<EventFeed> make_bus_feed(pipeline::EventReceiver receiver);

}  // namespace talvik::host

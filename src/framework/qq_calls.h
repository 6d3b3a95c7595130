#pragma once
// The pipeline's two QQ API calls made through the framework's QQ API client (an adapter between
// modules that do not know each other, so it lives with the program that wires them).
//
// Thread safety: as the client's: any thread, concurrently.

#include <memory>

#include "pipeline/pipeline.h"

namespace talvik::qqapi {
class QqApiClient;
}

namespace talvik::framework {

// Interaction acknowledgements and profile requests through `client`. A failure's message is
// the QQ API error's text form ("{source}错误 code={code}: {message} (trace_id={trace_id})").
std::shared_ptr<pipeline::QqCalls> make_qq_calls(std::shared_ptr<qqapi::QqApiClient> client);

}  // namespace talvik::framework

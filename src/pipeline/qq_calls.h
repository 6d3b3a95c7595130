#pragma once
// The pipeline's two QQ API calls made through the framework's QQ API client.
//
// Thread safety: as the client's: any thread, concurrently.

#include <memory>

#include "pipeline/pipeline.h"

namespace talvik::qqapi {
class QqApiClient;
}

namespace talvik::pipeline {

// Interaction acknowledgements and profile requests through `client`. A failure's message is
// the QQ API error's text form ("{source}错误 code={code}: {message} (trace_id={trace_id})").
std::shared_ptr<QqCalls> make_qq_calls(std::shared_ptr<qqapi::QqApiClient> client);

}  // namespace talvik::pipeline

/*
 * Takes a request inward through the middlewares and its answer back out; the default hooks let
 * both pass unchanged.
 */
#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv {

std::optional<Response> Middleware::before(const Request&, const RequestContext&) {
  return std::nullopt;
}

Response Middleware::after(const Request&, const RequestContext&, Response response) {
  return response;
}

Response run_pipeline(const Pipeline& pipeline, const Request& request, const RequestContext& context) {
  std::size_t ran = 0;
  std::optional<Response> answer;
  for (const auto& m : pipeline.middlewares) {
    // Counted before the call, so a middleware that answers gets its own `after`: if the second of
    // three answers, the second's runs, then the first's.
    ++ran;
    answer = m->before(request, context);
    if (answer) break;
  }
  Response response = answer ? std::move(*answer) : pipeline.handler->handle(request, context);
  while (ran > 0) {
    --ran;
    response = pipeline.middlewares[ran]->after(request, context, std::move(response));
  }
  return response;
}

}  // namespace qv

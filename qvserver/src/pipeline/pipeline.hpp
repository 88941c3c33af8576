// The request pipeline: middlewares around one route handler. One pipeline serves every
// connection thread of a server at once, so handlers and middlewares must be thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pipeline/context.hpp"

namespace qv {

// Answers every request that reaches it.
class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  virtual Response handle(const Request& request, const RequestContext& context) = 0;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  // Runs before the handler; an answer stops the walk and replaces the handler's answer.
  virtual std::optional<Response> before(const Request& request, const RequestContext& context);
  // Runs once the answer exists; returns the answer to use.
  virtual Response after(const Request& request, const RequestContext& context, Response response);
};

struct Pipeline {
  std::vector<std::shared_ptr<Middleware>> middlewares;
  std::shared_ptr<RouteHandler> handler;
};

// Each `before` in order until one answers (that one counts as run), else the handler; then
// `after` of every middleware that ran, in reverse order.
Response run_pipeline(const Pipeline& pipeline, const Request& request, const RequestContext& context);

}  // namespace qv

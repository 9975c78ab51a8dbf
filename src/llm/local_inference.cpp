/*
 * Runs the embedded model behind one detached worker thread that serves a FIFO queue.
 * embedded_complete and embedded_unload start the worker on first use, push a request that carries
 * a promise, and block on its future until the worker sets it. The channel and its slot are heap
 * objects that are never freed, so the worker can keep waiting while static destruction runs. In
 * this code the worker answers every completion with embedded_not_enabled_error and acknowledges
 * every unload. EmbeddedLlmState separately records a model path, which the three embedded_llm_*
 * commands read, clear or set.
 */
#include "llm/local_inference.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include "common/text.hpp"

namespace tarnel::llm {

namespace {

constexpr const char* kBuildSwitch = "-DTARNEL_EMBEDDED_LLM=ON";

// The promise is moved through the queue with the request, so the worker, not the requester, sets
// the reply.
struct CompleteRequest {
  fs::path model_path;
  std::string prompt;
  std::uint32_t max_tokens = 0;
  std::promise<Result<std::string, std::string>> reply;
};
struct UnloadRequest {
  std::promise<void> reply;
};
using Request = std::variant<CompleteRequest, UnloadRequest>;

// The request channel. It is allocated once and never freed: the detached
// worker waits on it until the process ends, so it must outlive static
// destruction.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> queue;
  // Notifies after releasing the lock, so the woken worker does not block on the mutex at once.
  void send(Request r) {
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(r));
    }
    cv.notify_one();
  }
  Request receive() {
    std::unique_lock lk(mu);
    // The predicate guards against spurious wake-ups; requests leave in the order they were sent.
    cv.wait(lk, [this] { return !queue.empty(); });
    Request r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
};

std::atomic<std::uint64_t> g_served{0};

void embedded_worker_loop(Channel* ch) {
  while (true) {
    Request req = ch->receive();
    // Counts both kinds of request, when each is taken off the queue rather than when it is
    // answered.
    g_served.fetch_add(1, std::memory_order_relaxed);
    // A requester that stopped waiting drops its future; set_value then
    // still succeeds and the reply is simply never read.
    if (auto* u = std::get_if<UnloadRequest>(&req)) {
      u->reply.set_value();
    } else {
      auto& c = std::get<CompleteRequest>(req);
      c.reply.set_value(err(embedded_not_enabled_error().to_json()));
    }
  }
}

struct SenderSlot {
  std::mutex mu;
  Channel* channel = nullptr;
};
SenderSlot& sender_slot() {
  static SenderSlot* s = new SenderSlot;  // never freed, like the channel
  return *s;
}

// Starts the worker on first use; nullptr when the thread cannot be started
// (the next request tries again).
Channel* spawn_embedded_worker() {
  auto& slot = sender_slot();
  std::lock_guard lk(slot.mu);
  // Later calls reuse the channel of the first successful start; the slot mutex keeps two first
  // callers from starting two workers.
  if (slot.channel) return slot.channel;
  auto* ch = new Channel;
  try {
    std::thread t([ch] {
      pthread_setname_np(pthread_self(), "embedded-llm");
      embedded_worker_loop(ch);
    });
    t.detach();
  } catch (const std::system_error&) {
    delete ch;
    return nullptr;
  }
  slot.channel = ch;
  return ch;
}

}  // namespace

std::uint32_t clamp_complete_tokens(std::optional<std::uint32_t> requested) {
  if (!requested) return kCompleteDefaultTokens;
  // Examples: 8 becomes 16, 1000 becomes 512, 200 stays 200; absent gives 128.
  return std::clamp<std::uint32_t>(*requested, 16, 512);
}

AppError embedded_not_enabled_error() {
  return AppError::llm("Embedded GGUF inference is not enabled in this build.",
                       std::string("Rebuild with: cmake -S . -B build -G Ninja ") + kBuildSwitch +
                           " && ninja -C build. Or use Ollama.");
}

std::string embedded_status_text() {
  return std::string("Build without embedded-llm feature. Use Ollama or rebuild with ") + kBuildSwitch + ".";
}

Result<std::string, std::string> embedded_complete(const fs::path& model_path, std::string prompt,
                                                   std::uint32_t max_tokens) {
  Channel* ch = spawn_embedded_worker();
  // Reached only when the worker thread could not be started.
  if (!ch) return err(AppError::internal("Embedded inference worker stopped.").to_json());
  CompleteRequest req{model_path, std::move(prompt), max_tokens, {}};
  auto fut = req.reply.get_future();
  ch->send(std::move(req));
  try {
    // Blocks without a time limit. If the promise were destroyed without a value, get would throw
    // future_error, which becomes an internal error here.
    return fut.get();
  } catch (const std::future_error&) {
    return err(AppError::internal("Embedded inference worker did not respond.").to_json());
  }
}

void embedded_unload() {
  // Starts the worker if needed even though there is nothing to release, so an unload also works
  // as the first request.
  Channel* ch = spawn_embedded_worker();
  if (!ch) return;
  UnloadRequest req;
  auto fut = req.reply.get_future();
  ch->send(std::move(req));
  try {
    fut.get();
  } catch (const std::future_error&) {
  }
}

std::uint64_t embedded_requests_served() { return g_served.load(std::memory_order_relaxed); }

void set_loaded_model_path(EmbeddedLlmState& state, fs::path path) {
  std::lock_guard lk(state.mu);
  state.model_path = std::move(path);
}

std::string build_gguf_prompt(const json::Json& wire_messages) {
  std::string out;
  // Blocks are separated by one newline; each block already ends in a newline, so blocks are split
  // by a blank line.
  auto add_block = [&](std::string block) {
    if (!out.empty()) out += '\n';
    out += block;
  };
  if (wire_messages.is_array()) {
    for (const auto& m : wire_messages) {
      if (!m.is_object()) continue;
      auto c = m.find("content");
      // Messages that are not objects, or whose content is missing, not a string or blank, are
      // skipped without leaving a block.
      if (c == m.end() || !c->is_string() || text::is_blank(c->get_ref<const std::string&>())) continue;
      auto r = m.find("role");
      std::string role = r != m.end() && r->is_string() ? r->get<std::string>() : "user";
      // Unknown or missing roles are labelled "User". Example: a system "Be brief" and a user "Hi"
      // give "### System:\nBe brief\n\n### User:\nHi\n\n### Assistant:\n".
      const char* label = role == "assistant" ? "Assistant" : role == "system" ? "System" : role == "tool" ? "Tool" : "User";
      add_block(std::string("### ") + label + ":\n" + text::trim(c->get_ref<const std::string&>()) + "\n");
    }
  }
  // The trailing "Assistant" header is always added, so an empty or non-array list still yields a
  // prompt that asks for the reply.
  add_block("### Assistant:\n");
  return out;
}

namespace {

Outcome embedded_llm_status(CommandCall& call) {
  auto& st = call.state<EmbeddedLlmState>();
  OJson path = nullptr;
  {
    std::lock_guard lk(st.mu);
    // Path bytes that are not valid UTF-8 are replaced, so the JSON stays valid.
    if (st.model_path) path = text::from_utf8_lossy(st.model_path->native());
  }
  OJson out = OJson::object();
  // Both flags are fixed to false; only modelPath reflects state.
  out["available"] = false;
  out["loaded"] = false;
  out["modelPath"] = std::move(path);
  out["message"] = embedded_status_text();
  return Outcome::json(out);
}

Outcome embedded_llm_unload(CommandCall& call) {
  auto& st = call.state<EmbeddedLlmState>();
  {
    std::lock_guard lk(st.mu);
    // The recorded path is cleared before the worker is asked to unload, so a status call made
    // meanwhile already shows no model.
    st.model_path.reset();
  }
  embedded_unload();
  return Outcome::null();
}

Outcome embedded_llm_complete(CommandCall& call) {
  fs::path model = text::trim(call.text("ggufPath"));
  auto r = embedded_complete(model, call.text("prompt"), clamp_complete_tokens(call.opt_u32("maxTokens")));
  if (!r) return Outcome::error(std::move(r).error());
  // The path is recorded only after a successful completion.
  set_loaded_model_path(call.state<EmbeddedLlmState>(), model);
  return Outcome::string(*r);
}

}  // namespace

TARNEL_MANAGED_STATE(EmbeddedLlmState, std::make_shared<EmbeddedLlmState>());
TARNEL_COMMAND("embedded_llm_status", embedded_llm_status);
TARNEL_COMMAND("embedded_llm_unload", embedded_llm_unload);
TARNEL_COMMAND("embedded_llm_complete", embedded_llm_complete);

}  // namespace tarnel::llm

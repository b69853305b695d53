// The transfer of one hop, abandoned the moment its context ends: the
// context's callback wakes the poll, so no waiting for the next poll timeout.
#include "http/hop.h"

namespace vdpc::http {

std::optional<CURLcode> transfer(Slot& slot, const support::Context& ctx) {
  slot.cancelled = false;
  curl_multi_add_handle(slot.multi, slot.easy);
  std::optional<CURLcode> result;
  {
    Slot* s = &slot;
    support::Registration reg = ctx.onDone([s] {
      s->cancelled = true;
      curl_multi_wakeup(s->multi);
    });
    while (!s->cancelled) {
      int running = 0;
      curl_multi_perform(s->multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(s->multi, &queued)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      if (result) break;
      curl_multi_poll(s->multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(slot.multi, slot.easy);
  return result;
}

}  // namespace vdpc::http

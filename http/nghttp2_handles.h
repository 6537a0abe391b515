#pragma once
// Owning holders for nghttp2's handles.

#include <nghttp2/nghttp2.h>

#include <memory>

namespace lumora {

struct Nghttp2SessionFree {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using Nghttp2SessionHandle = std::unique_ptr<nghttp2_session, Nghttp2SessionFree>;

struct Nghttp2OptionFree {
    void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};
using Nghttp2OptionHandle = std::unique_ptr<nghttp2_option, Nghttp2OptionFree>;

struct Nghttp2CallbacksFree {
    void operator()(nghttp2_session_callbacks* callbacks) const {
        nghttp2_session_callbacks_del(callbacks);
    }
};
using Nghttp2CallbacksHandle = std::unique_ptr<nghttp2_session_callbacks, Nghttp2CallbacksFree>;

}  // namespace lumora

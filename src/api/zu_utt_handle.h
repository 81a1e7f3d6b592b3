// The session handle of the C interface: the session object itself (tests reach it through here).
#pragma once

#include "session/zu_utt_session.h"

struct zu_utt {
  zu_utt(const zu::utt::Borrowed& ctx, const zu::utt::Options& o) : session(ctx, o) {}
  zu::utt::Session session;
};

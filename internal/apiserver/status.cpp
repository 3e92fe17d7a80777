/*
 * Copies the core's profile, flow and visit records into the reply records field by field; only
 * Masked is computed, by a call on the profile.
 */
#include "internal/apiserver/status.h"

namespace jux::apiserver {

Profile ProfileOf(const core::Profile& p) {
  return Profile{
      .Name = p.Name,
      .Protocol = p.Protocol,
      .Transport = p.Transport,
      .Address = p.Address,
      .Port = p.Port,
      .Masked = p.Masked(),
      .Own = p.Own,
      .Private = p.Private,
  };
}

Conn ConnOf(const tun::Conn& c) {
  // Positional: the order must follow Conn's declaration, or same-typed neighbours such as Up and
  // Down swap silently.
  return Conn{c.Network, c.Host, c.Addr, c.Port, c.Route, c.Since, c.Up, c.Down};
}

Visit VisitOf(const tun::Visit& v) {
  return Visit{v.Host,  v.Addr, v.Port,  v.Network, v.Route,
               v.First, v.Last, v.Count, v.Up,      v.Down};
}

}  // namespace jux::apiserver

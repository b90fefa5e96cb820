// Helpers of the class-codec tests: encode and decode through a control class over message buffers,
// and the failure (status, path, number) that the buffer's context recorded.
#pragma once

#include "asn1rt/asn1cpp.h"

#include <cstdint>
#include <string>
#include <vector>

using Octets = std::vector<ASN1OCTET>;

struct Failure {
  int status;
  std::string path;
  int64_t value;
};

inline Failure failureOf(ASN1CTXT *ctxt) {
  const ASN1ErrInfo &e = ctxt->errInfo;
  Failure f{e.status, "", 0};
  if (e.parmcnt >= 2) f = {e.status, e.parms[0].text, e.parms[1].intValue};
  return f;
}

// Encodes through the control class; the octets, or the failure recorded in the buffer's context.
template <class C, class T>
int encode(T &value, Octets *out, Failure *failure = nullptr) {
  ASN1BEREncodeBuffer buf;
  C ctl(buf, value);
  int len = ctl.Encode();
  if (len > 0 && out) out->assign(buf.getMsgPtr(), buf.getMsgPtr() + len);
  if (failure) *failure = failureOf(buf.getCtxtPtr());
  return len;
}

// Decodes in a buffer that the caller keeps (the value's parts live in its heap).
template <class C, class T>
int decode(ASN1BERDecodeBuffer &buf, T &value, Failure *failure = nullptr) {
  C ctl(buf, value);
  int stat = ctl.Decode();
  if (failure) *failure = failureOf(buf.getCtxtPtr());
  return stat;
}

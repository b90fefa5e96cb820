// Error record of a codec context: the first status since the last reset and its parameters.
#include "asn1rt/asn1rt.h"

#include <string.h>

int rtErrSetData(ASN1ErrInfo *err, int status) {
    if (err && err->status == 0) err->status = status;
    return status;
}

int rtErrReset(ASN1ErrInfo *err) {
    if (err) {
        err->status = 0;
        err->parmcnt = 0;
    }
    return 0;
}

// Parameters belong to the first failure: once a status is stored, later ones are not attached.
static ASN1ErrParm *nextParm(ASN1ErrInfo *err) {
    if (!err || err->status != 0 || err->parmcnt >= ASN_K_MAXERRPARMS) return nullptr;
    ASN1ErrParm *p = &err->parms[err->parmcnt++];
    memset(p, 0, sizeof *p);
    return p;
}

int rtErrAddStrParm(ASN1ErrInfo *err, const char *text) {
    ASN1ErrParm *p = nextParm(err);
    if (!p) return 0;
    strncpy(p->text, text ? text : "", ASN_K_ERRPARMLEN - 1);
    return 1;
}

int rtErrAddIntParm(ASN1ErrInfo *err, int64_t value) {
    ASN1ErrParm *p = nextParm(err);
    if (!p) return 0;
    p->isInt = 1;
    p->intValue = value;
    return 1;
}

int rtErrConstraint(ASN1CTXT *ctxt, const char *path, int64_t value) {
    rtErrAddStrParm(&ctxt->errInfo, path);
    rtErrAddIntParm(&ctxt->errInfo, value);
    return rtErrSetData(&ctxt->errInfo, ASN1_ERR_CONSTRAINT);
}

// The one owner of a codec context for a scope or an object's life: readied when made (on a heap of its own, or
// on another context's heap), freed with its heap on every way out. Code never pairs rtInitContext with
// rtFreeContext in a destructor of its own.
#pragma once

#include <asn1rt/asn1rt.h>

class ASN1ScopedContext {
public:
    // Made unready, for an owner that readies it later with Reset.
    struct Unready {};

    ASN1ScopedContext() : ready_(rtInitContext(&ctxt_) == 0) {}
    explicit ASN1ScopedContext(ASN1CTXT *heapOwner) : ready_(rtInitContext(&ctxt_, heapOwner) == 0) {}
    explicit ASN1ScopedContext(Unready) {}
    ~ASN1ScopedContext() { Release(); }
    ASN1ScopedContext(const ASN1ScopedContext &) = delete;
    ASN1ScopedContext &operator=(const ASN1ScopedContext &) = delete;

    // False when no heap could be had: the context must not be used.
    bool ready() const { return ready_; }
    ASN1CTXT *get() { return &ctxt_; }
    const ASN1CTXT *get() const { return &ctxt_; }

    // Frees what was decoded or encoded in it and readies it afresh on a heap of its own: the runtime's status,
    // 0 when it is ready.
    int Reset() {
        Release();
        const int status = rtInitContext(&ctxt_);
        ready_ = status == 0;
        return status;
    }
    // Frees it with its heap; it stays unready until Reset.
    void Release() {
        if (ready_) rtFreeContext(&ctxt_);
        ready_ = false;
    }

private:
    ASN1CTXT ctxt_{};
    bool ready_ = false;
};

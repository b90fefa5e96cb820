#pragma once

#include <gost/keymaterial.h>

// A key material owned for a scope: destroyed on every way out that does not hand it on with release(), so
// that a refusal half-way through building a key object is only the refusal.
class OwnedKeyMaterial {
public:
    OwnedKeyMaterial(_KV_CALL_CTX_ *ctx, KeyMaterial *material) : ctx_(ctx), material_(material) {}
    ~OwnedKeyMaterial() { DestroyKeyMaterial(ctx_, material_); }
    OwnedKeyMaterial(const OwnedKeyMaterial &) = delete;
    OwnedKeyMaterial &operator=(const OwnedKeyMaterial &) = delete;

    KeyMaterial *get() const { return material_; }
    // Hands the material to the caller or to the object built around it, which then owns it.
    KeyMaterial *release() {
        KeyMaterial *material = material_;
        material_ = nullptr;
        return material;
    }
    // Destroys what is held and holds material in its place.
    void reset(KeyMaterial *material) {
        DestroyKeyMaterial(ctx_, material_);
        material_ = material;
    }

private:
    _KV_CALL_CTX_ *ctx_;
    KeyMaterial *material_;
};

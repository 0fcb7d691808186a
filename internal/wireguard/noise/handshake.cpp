#include "wireguard/noise/handshake.h"

#include <cstring>

namespace vintrel::wireguard::noise {
namespace {

Bytes text(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

struct Initial {
  Hash chainKey;
  Hash hash;
};

const Initial& initial() {
  static const Initial v = [] {
    Initial i;
    i.chainKey = hash({text(kConstruction)});
    i.hash = hash({i.chainKey, text(kIdentifier)});
    return i;
  }();
  return v;
}

// ck, k = KDF2(ck, dh(priv, pub)); false on a zero shared secret.
bool mixDH(Hash& ck, Key* k, const Key& priv, const Key& pub) {
  Key ss;
  if (!dh(&ss, priv, pub)) return false;
  Hash t2;
  if (k) {
    kdf(ck, ss, &ck, &t2);
    std::memcpy(k->data(), t2.data(), 32);
    wipe(t2.data(), 32);
  } else {
    kdf(ck, ss, &ck);
  }
  wipe(ss.data(), ss.size());
  return true;
}

Key asKey(const Hash& h) {
  Key k;
  std::memcpy(k.data(), h.data(), 32);
  return k;
}

}  // namespace

void Handshake::clear() {
  wipe(hash.data(), hash.size());
  wipe(chainKey.data(), chainKey.size());
  wipe(localEphemeral.data(), localEphemeral.size());
  remoteEphemeral = {};
  localIndex = 0;
  remoteIndex = 0;
  state = HandshakeState::kZeroed;
}

bool createInitiation(const Identity& me, Handshake& hs, uint32_t localIndex, const Tai64n& now, Initiation* msg) {
  if (isZero(hs.precomputedStaticStatic)) return false;
  std::memset(msg, 0, sizeof *msg);
  Hash h = hash({initial().hash, hs.remoteStatic});
  Hash ck = initial().chainKey;
  Key eph = newPrivateKey();
  Key ephPub = publicKey(eph);
  msg->type = kInitiation;
  msg->sender = localIndex;
  std::memcpy(msg->ephemeral, ephPub.data(), 32);
  kdf(ck, ephPub, &ck);
  h = hash({h, ephPub});

  Key k;
  if (!mixDH(ck, &k, eph, hs.remoteStatic)) return false;
  seal(k, 0, me.pub.data(), 32, h, msg->encStatic);
  h = hash({h, msg->encStatic});

  Hash t2;
  kdf(ck, hs.precomputedStaticStatic, &ck, &t2);
  k = asKey(t2);
  seal(k, 0, now.data(), now.size(), h, msg->encTimestamp);
  h = hash({h, msg->encTimestamp});
  wipe(k.data(), k.size());
  wipe(t2.data(), t2.size());

  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = eph;
  hs.localIndex = localIndex;
  hs.state = HandshakeState::kInitiationCreated;
  wipe(eph.data(), eph.size());
  return true;
}

std::optional<InitiationStatic> openInitiationStatic(const Identity& me, const Initiation& msg) {
  InitiationStatic st;
  std::memcpy(st.ephemeral.data(), msg.ephemeral, 32);
  st.hash = hash({initial().hash, me.pub});
  st.hash = hash({st.hash, st.ephemeral});
  kdf(initial().chainKey, st.ephemeral, &st.chainKey);
  Key k;
  if (!mixDH(st.chainKey, &k, me.priv, st.ephemeral)) return std::nullopt;
  bool ok = open(k, 0, msg.encStatic, sizeof msg.encStatic, st.hash, st.peerStatic.data());
  wipe(k.data(), k.size());
  if (!ok) return std::nullopt;
  st.hash = hash({st.hash, msg.encStatic});
  return st;
}

bool openInitiationTimestamp(InitiationStatic& st, const Key& precomputedStaticStatic, const Initiation& msg,
                             Tai64n* timestamp) {
  if (isZero(precomputedStaticStatic)) return false;
  Hash t2;
  kdf(st.chainKey, precomputedStaticStatic, &st.chainKey, &t2);
  Key k = asKey(t2);
  bool ok = open(k, 0, msg.encTimestamp, sizeof msg.encTimestamp, st.hash, timestamp->data());
  wipe(k.data(), k.size());
  wipe(t2.data(), t2.size());
  if (!ok) return false;
  st.hash = hash({st.hash, msg.encTimestamp});
  return true;
}

void acceptInitiation(Handshake& hs, const InitiationStatic& st, const Initiation& msg, const Tai64n& timestamp) {
  hs.hash = st.hash;
  hs.chainKey = st.chainKey;
  hs.remoteIndex = msg.sender;
  hs.remoteEphemeral = st.ephemeral;
  if (after(timestamp, hs.lastTimestamp)) hs.lastTimestamp = timestamp;
  hs.state = HandshakeState::kInitiationConsumed;
}

bool createResponse(Handshake& hs, uint32_t localIndex, Response* msg) {
  if (hs.state != HandshakeState::kInitiationConsumed) return false;
  std::memset(msg, 0, sizeof *msg);
  msg->type = kResponse;
  msg->sender = localIndex;
  msg->receiver = hs.remoteIndex;
  Key eph = newPrivateKey();
  Key ephPub = publicKey(eph);
  std::memcpy(msg->ephemeral, ephPub.data(), 32);
  Hash h = hash({hs.hash, ephPub});
  Hash ck;
  kdf(hs.chainKey, ephPub, &ck);
  if (!mixDH(ck, nullptr, eph, hs.remoteEphemeral) || !mixDH(ck, nullptr, eph, hs.remoteStatic)) {
    wipe(eph.data(), eph.size());
    return false;
  }
  Hash tau, t3;
  kdf(ck, hs.presharedKey, &ck, &tau, &t3);
  h = hash({h, tau});
  Key k = asKey(t3);
  seal(k, 0, nullptr, 0, h, msg->encEmpty);
  h = hash({h, msg->encEmpty});
  wipe(k.data(), k.size());
  wipe(tau.data(), tau.size());
  wipe(t3.data(), t3.size());
  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = eph;
  hs.localIndex = localIndex;
  hs.state = HandshakeState::kResponseCreated;
  wipe(eph.data(), eph.size());
  return true;
}

bool consumeResponse(const Identity& me, Handshake& hs, const Response& msg) {
  if (hs.state != HandshakeState::kInitiationCreated) return false;
  Key ephPub;
  std::memcpy(ephPub.data(), msg.ephemeral, 32);
  Hash h = hash({hs.hash, ephPub});
  Hash ck;
  kdf(hs.chainKey, ephPub, &ck);
  if (!mixDH(ck, nullptr, hs.localEphemeral, ephPub) || !mixDH(ck, nullptr, me.priv, ephPub)) return false;
  Hash tau, t3;
  kdf(ck, hs.presharedKey, &ck, &tau, &t3);
  h = hash({h, tau});
  Key k = asKey(t3);
  bool ok = open(k, 0, msg.encEmpty, sizeof msg.encEmpty, h, nullptr);
  wipe(k.data(), k.size());
  wipe(tau.data(), tau.size());
  wipe(t3.data(), t3.size());
  if (!ok) return false;
  h = hash({h, msg.encEmpty});
  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteIndex = msg.sender;
  hs.state = HandshakeState::kResponseConsumed;
  return true;
}

std::optional<SessionKeys> deriveSession(Handshake& hs, bool* isInitiator) {
  Hash a, b;
  static const uint8_t kNothing = 0;
  if (hs.state == HandshakeState::kResponseConsumed) {
    *isInitiator = true;
  } else if (hs.state == HandshakeState::kResponseCreated) {
    *isInitiator = false;
  } else {
    return std::nullopt;
  }
  kdf(hs.chainKey, Bytes(&kNothing, 0), &a, &b);
  SessionKeys keys;
  keys.send = asKey(*isInitiator ? a : b);
  keys.receive = asKey(*isInitiator ? b : a);
  wipe(a.data(), a.size());
  wipe(b.data(), b.size());
  uint32_t local = hs.localIndex, remote = hs.remoteIndex;
  hs.clear();
  hs.localIndex = local;
  hs.remoteIndex = remote;
  return keys;
}

}  // namespace vintrel::wireguard::noise

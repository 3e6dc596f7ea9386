#include "certutil/certutil.h"

namespace vireth::certutil {

namespace crypto = common::crypto;
using common::utils::Error;
using common::utils::Result;
using common::utils::Status;

const char* const kErrLockedKey = "Can't perform this operation on a locked key";

// ---- EncryptedKey

bool EncryptedKey::Locked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !key_.has_value();
}

Status EncryptedKey::Unlock(std::string_view passphrase) {
  auto plain = crypto::DecryptPemBlock(pem_, passphrase);
  if (!plain.ok()) return plain.error();
  auto key = crypto::PrivateKey::FromPkcs1Der(plain->view());
  plain->Wipe();
  if (!key.ok()) return key.error();
  std::lock_guard<std::mutex> lock(mu_);
  pub_ = key->Public();
  key_ = std::move(key).value();
  return common::utils::Ok();
}

void EncryptedKey::Lock() {
  std::lock_guard<std::mutex> lock(mu_);
  key_.reset();  // the last reference frees and clears the key material
}

Result<std::string> EncryptedKey::Sign(crypto::HashAlgorithm hash, std::string_view digest) const {
  std::optional<crypto::PrivateKey> key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    key = key_;
  }
  if (!key) return Error(kErrLockedKey);
  return key->SignDigest(hash, digest);
}

Result<crypto::SecretBytes> EncryptedKey::Decrypt(crypto::RsaPadding padding,
                                                  std::string_view ciphertext) const {
  std::optional<crypto::PrivateKey> key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    key = key_;
  }
  if (!key) return Error(kErrLockedKey);
  return key->Decrypt(padding, ciphertext);
}

std::optional<crypto::PublicKey> EncryptedKey::Public() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pub_;
}

// ---- decoding and encoding

namespace {

std::string KeyName(crypto::KeyKind kind, bool is_private) {
  return std::string(crypto::KeyKindName(kind)) + (is_private ? " private key" : " public key");
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::vector<PemBlock> Split(std::string_view data) {
  std::vector<PemBlock> blocks;
  while (!data.empty()) {
    auto next = crypto::PemDecode(data);
    if (!next) break;
    blocks.push_back(std::move(next->block));
    data = next->rest;
  }
  return blocks;
}

std::string Encode(std::string type, std::string_view der) {
  PemBlock block;
  block.type = std::move(type);
  block.bytes = crypto::SecretBytes(der);
  return crypto::PemEncode(block);
}

}  // namespace

std::string ItemKindName(const Item& item) {
  return std::visit(
      Overloaded{
          [](const crypto::Certificate&) -> std::string { return "certificate"; },
          [](const crypto::CertificateRequest&) -> std::string { return "certificate request"; },
          [](const crypto::PublicKey& k) { return KeyName(k.Kind(), false); },
          [](const crypto::PrivateKey& k) { return KeyName(k.Kind(), true); },
          [](const std::shared_ptr<EncryptedKey>&) -> std::string { return "encrypted key"; },
      },
      item);
}

Result<std::vector<PemBlock>> DecodePEMs(std::string_view data) {
  auto blocks = Split(data);
  if (blocks.empty()) return Error("no PEM blocks found");
  return blocks;
}

Result<std::vector<Item>> DecodePEM(std::string_view data, std::string_view type) {
  auto blocks = Split(data);
  if (blocks.empty()) return Error("failed to decode PEM");
  std::vector<Item> items;
  if (type.empty()) return items;
  for (auto& block : blocks) {
    if (block.type != type) continue;
    std::string_view der = block.bytes.view();
    if (type == "CERTIFICATE") {
      auto cert = crypto::Certificate::FromDer(der);
      if (!cert.ok()) return cert.error();
      items.emplace_back(std::move(cert).value());
    } else if (type == "CERTIFICATE REQUEST") {
      auto req = crypto::CertificateRequest::FromDer(der);
      if (!req.ok()) return req.error();
      items.emplace_back(std::move(req).value());
    } else if (type == "PUBLIC KEY" || type == "RSA PUBLIC KEY") {
      // Both are read as PKIX, which is also what EncodePEM writes.
      auto pub = crypto::PublicKey::FromPkixDer(der);
      if (!pub.ok()) return pub.error();
      items.emplace_back(std::move(pub).value());
    } else if (type == "PRIVATE KEY" || type == "RSA PRIVATE KEY") {
      auto dek = block.Header("DEK-Info");
      if (dek && !dek->empty()) {
        items.emplace_back(std::make_shared<EncryptedKey>(std::move(block)));
        continue;
      }
      auto key = crypto::PrivateKey::FromPkcs1Der(der);
      if (!key.ok()) key = crypto::PrivateKey::FromPkcs8Der(der);
      if (!key.ok()) return key.error();
      items.emplace_back(std::move(key).value());
    }
  }
  return items;
}

Result<std::string> EncodePEM(const Item& item) {
  auto unknown = [&item]() -> Result<std::string> {
    return Error("unknown interface type " + ItemKindName(item) + " for WritePEM");
  };
  return std::visit(
      Overloaded{
          [&](const crypto::PrivateKey& k) -> Result<std::string> {
            if (k.Kind() == crypto::KeyKind::kEc) {
              auto der = k.Sec1Der();
              if (!der.ok()) return der.error();
              return Encode("EC PRIVATE KEY", der->view());
            }
            if (k.Kind() == crypto::KeyKind::kRsa) {
              auto der = k.Pkcs1Der();
              if (!der.ok()) return der.error();
              return Encode("RSA PRIVATE KEY", der->view());
            }
            return unknown();
          },
          [&](const crypto::PublicKey& k) -> Result<std::string> {
            if (k.Kind() != crypto::KeyKind::kEc && k.Kind() != crypto::KeyKind::kRsa) {
              return unknown();
            }
            auto der = k.PkixDer();
            if (!der.ok()) return der.error();
            return Encode(k.Kind() == crypto::KeyKind::kEc ? "PUBLIC KEY" : "RSA PUBLIC KEY", *der);
          },
          [](const crypto::Certificate& c) -> Result<std::string> {
            return Encode("CERTIFICATE", c.Der());
          },
          [](const crypto::CertificateRequest& r) -> Result<std::string> {
            return Encode("CERTIFICATE REQUEST", r.Der());
          },
          [](const std::shared_ptr<EncryptedKey>& k) -> Result<std::string> {
            return crypto::PemEncode(k->Pem());
          },
      },
      item);
}

Result<crypto::PrivateKey> ParseKey(const PemBlock& block) {
  std::string_view der = block.bytes.view();
  if (auto rsa = crypto::PrivateKey::FromPkcs1Der(der); rsa.ok()) return rsa;
  if (auto ec = crypto::PrivateKey::FromSec1Der(der); ec.ok()) return ec;
  auto key = crypto::PrivateKey::FromPkcs8Der(der);
  if (!key.ok()) return Error("no key found");
  if (key->Kind() != crypto::KeyKind::kRsa && key->Kind() != crypto::KeyKind::kEc) {
    return Error("key type not recognized: " + KeyName(key->Kind(), true));
  }
  return key;
}

Result<crypto::PrivateKey> LoadKey(std::string_view data) {
  for (const auto& block : Split(data)) {
    if (auto key = ParseKey(block); key.ok()) return key;
  }
  return Error("no key found in PEM");
}

Result<std::optional<crypto::Certificate>> LoadCert(std::string_view data) {
  auto items = DecodePEM(data, "CERTIFICATE");
  if (!items.ok()) return items.error();
  if (items->empty()) return std::optional<crypto::Certificate>();
  return std::optional<crypto::Certificate>(std::get<crypto::Certificate>(items->front()));
}

}  // namespace vireth::certutil

// The port-info object of one firewall service port definition.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "serviceman.h"

extern "C" {
const WEBAPI_PROTO_WORD _wordProto[5] = {
    {"tcp", QIRO_FW_PROTO_TCP},
    {"udp", QIRO_FW_PROTO_UDP},
    {"icmp", QIRO_FW_PROTO_ICMP},
    {"all", QIRO_FW_PROTO_TCP | QIRO_FW_PROTO_UDP},
    {nullptr, -1},
};
}

namespace {

constexpr char kPortId[] = "port_id";
constexpr char kName[] = "name";
constexpr char kDesc[] = "desc";
constexpr char kProtocol[] = "protocol";
constexpr char kSrcPort[] = "src_port";
constexpr char kDstPort[] = "dst_port";

// A port text's sort key: the number in front of its first "-", so that a
// range sorts by its lower bound; a text without a number counts as 0.
long PortSortKey(const char* text) {
  // A text that starts with a few digits (every port text does) is read
  // here; strtol, which also takes signs and spaces, reads the rest.
  long nKey = 0;
  int nDigits = 0;
  for (; text[nDigits] >= '0' && text[nDigits] <= '9'; ++nDigits) {
    if (nDigits == 18) break;
    nKey = nKey * 10 + (text[nDigits] - '0');
  }
  if (nDigits > 0 && nDigits < 18) return nKey;
  const char* pszDash = strchr(text, '-');
  if (pszDash == nullptr) return strtol(text, nullptr, 10);
  // The head is copied so that the dash cannot be read as a sign; a head
  // that fits (every port text does) needs no allocation.
  const size_t nHead = static_cast<size_t>(pszDash - text);
  char szHead[32];
  if (nHead < sizeof(szHead)) {
    memcpy(szHead, text, nHead);
    szHead[nHead] = '\0';
    return strtol(szHead, nullptr, 10);
  }
  return strtol(std::string(text, nHead).c_str(), nullptr, 10);
}

// The decimal words of the port numbers 0 to 65535, for the process. A port
// text that is one of them, written as a number is written (no sign, no
// leading zero), goes into the answer as the word, held by reference like the
// protocol words: most port texts are single ports, and each would otherwise
// be a copy of its own. The words are written a block of 256 at a time, at the
// first use of the block, so that a process pays only for the ports it meets.
class PortWords {
 public:
  // The answer's value of the word equal to `text` (a string held by
  // reference), or null. Copying it copies the reference only.
  const Json::Value* Find(const char* text) {
    int nPort = 0;
    int nDigits = 0;
    for (; text[nDigits] >= '0' && text[nDigits] <= '9'; ++nDigits) {
      if (nDigits == 5) return nullptr;
      nPort = nPort * 10 + (text[nDigits] - '0');
    }
    if (nDigits == 0 || text[nDigits] != '\0' || nPort > kMaxPort) return nullptr;
    if (nDigits > 1 && text[0] == '0') return nullptr;
    Block& stBlock = m_arrBlocks[nPort / kBlockPorts];
    // A block once written is read without call_once, whose every call
    // goes through thread-local state even when the work is done.
    if (!stBlock.filled.load(std::memory_order_acquire)) {
      std::call_once(stBlock.once, [&stBlock, nPort] {
        stBlock.Fill(nPort - nPort % kBlockPorts);
        stBlock.filled.store(true, std::memory_order_release);
      });
    }
    return std::launder(reinterpret_cast<const Json::Value*>(stBlock.values[nPort % kBlockPorts]));
  }

 private:
  static constexpr int kMaxPort = 65535;
  static constexpr int kBlockPorts = 256;
  struct Block {
    std::atomic<bool> filled{false};
    std::once_flag once;
    char szWords[kBlockPorts][6];
    // The words as values, made with the words and never destroyed: they
    // own nothing.
    alignas(Json::Value) unsigned char values[kBlockPorts][sizeof(Json::Value)];
    void Fill(int first) {
      for (int i = 0; i < kBlockPorts; ++i) {
        char szDigits[6];
        int nAt = static_cast<int>(sizeof(szDigits));
        int nValue = first + i;
        do {
          szDigits[--nAt] = static_cast<char>('0' + nValue % 10);
          nValue /= 10;
        } while (nValue != 0);
        const int nLength = static_cast<int>(sizeof(szDigits)) - nAt;
        memcpy(szWords[i], szDigits + nAt, static_cast<size_t>(nLength));
        szWords[i][nLength] = '\0';
        new (values[i]) Json::Value(Json::StaticString(szWords[i]));
      }
    }
  };
  Block m_arrBlocks[(kMaxPort + 1) / kBlockPorts];
};

// Constant-initialized and never destroyed before the module is unmapped,
// which it is not (answers may hold its words until the process ends).
PortWords gPortWords;

struct PortText {
  long nKey;
  const char* pszText;
};

// A function object rather than a function pointer, so that the sort's
// comparisons are inlined; the same comparisons, so the same order.
struct ComparePortStr {
  bool operator()(const PortText& a, const PortText& b) const { return a.nKey < b.nKey; }
};

// The texts of `list` in port order, in `storage` when they fit, else in
// `heap`; returns the first and sets `*count`. The texts stay in the list.
constexpr int kPortsOnStack = 16;
const PortText* SortedPorts(QLIBSZLIST* list, PortText (&storage)[kPortsOnStack],
                            std::vector<PortText>& heap, size_t* count) {
  *count = 0;
  if (list == nullptr || list->nCount <= 0) return storage;
  PortText* pPorts = storage;
  if (list->nCount > kPortsOnStack) {
    heap.resize(static_cast<size_t>(list->nCount));
    pPorts = heap.data();
  }
  size_t nPorts = 0;
  for (int i = 0; i < list->nCount; ++i) {
    const char* pszText = QLIBCSzListGet(list, i);
    if (pszText == nullptr) continue;
    pPorts[nPorts++] = PortText{PortSortKey(pszText), pszText};
  }
  // Each key is computed once, not at every comparison.
  std::sort(pPorts, pPorts + nPorts, ComparePortStr());
  *count = nPorts;
  return pPorts;
}

// The answer's value of one port text.
Json::Value PortValue(const char* text) {
  const Json::Value* pWord = gPortWords.Find(text);
  return pWord != nullptr ? Json::Value(*pWord) : Json::Value(text);
}

// Puts the answer's value of one port text into `slot`, a null element: a
// word's value is copied in place, which copies its reference and makes no
// temporary.
void PutPort(Json::Value& slot, const char* text) {
  const Json::Value* pWord = gPortWords.Find(text);
  if (pWord != nullptr) {
    slot.copyPayload(*pWord);
  } else {
    PutMember(slot, Json::Value(text));
  }
}

void AppendPorts(Json::Value& array, const PortText* ports, size_t count) {
  for (size_t i = 0; i < count; ++i) array.append(PortValue(ports[i].pszText));
}

// Writes the sorted texts into `slot`, a member of a record's copy: in place
// when the record's shape gave it an array of as many null elements,
// appended otherwise.
void PutPorts(Json::Value& slot, const PortText* ports, size_t count) {
  if (count == 0) return;
  if (slot.isArray() && slot.size() == count) {
    size_t i = 0;
    for (Json::Value& element : slot) PutPort(element, ports[i++].pszText);
    return;
  }
  AppendPorts(slot, ports, count);
}

// "EXTRA, DESCRIPTION", or the description alone, where the description is
// the localised `desc` or else the definition's plain text.
Json::Value JoinedDesc(const _tag_qiro_firewall_service_* definition, const char* desc) {
  const char* pszExtra = definition->stDesc.szExtra;
  const char* pszText = desc[0] != '\0' ? desc : definition->stDesc.szText;
  const size_t nExtra = strnlen(pszExtra, sizeof(definition->stDesc.szExtra));
  if (nExtra == 0) return Json::Value(pszText);
  // Joined on the stack when it fits, as every real description does.
  const size_t nText = strlen(pszText);
  char szJoined[sizeof(definition->stDesc.szExtra) + 2 + 1024];
  if (nExtra + 2 + nText > sizeof(szJoined)) {
    return Json::Value(std::string(pszExtra, nExtra) + ", " + pszText);
  }
  memcpy(szJoined, pszExtra, nExtra);
  memcpy(szJoined + nExtra, ", ", 2);
  memcpy(szJoined + nExtra + 2, pszText, nText);
  return Json::Value(szJoined, szJoined + nExtra + 2 + nText);
}

// Port lists longer than this are appended to a record rather than shaped.
constexpr size_t kMaxShapedPorts = kPortsOnStack;

}  // namespace

const Json::Value& ServiceManHandler::PortInfoShape(size_t src_ports, size_t dst_ports) {
  if (m_jPortInfoShape.isNull()) {
    // A member made by [] is null.
    for (const char* pszKey : {kPortId, kName, kDesc, kProtocol, kSrcPort, kDstPort}) {
      m_jPortInfoShape[Json::StaticString(pszKey)];
    }
  }
  const size_t nSrc = src_ports <= kMaxShapedPorts ? src_ports : 0;
  const size_t nDst = dst_ports <= kMaxShapedPorts ? dst_ports : 0;
  if (nSrc == 0 && nDst == 0) return m_jPortInfoShape;
  const size_t nKey = nSrc * (kMaxShapedPorts + 1) + nDst;
  for (auto& shape : m_vecPortInfoShapes) {
    if (shape.first != nKey) continue;
    // Made at the second record of these lengths: a shape that serves one
    // record would cost more than it saves.
    if (shape.second.isNull()) {
      shape.second.copyPayload(m_jPortInfoShape);
      if (nSrc > 0) shape.second[kSrcPort].resize(static_cast<Json::ArrayIndex>(nSrc));
      if (nDst > 0) shape.second[kDstPort].resize(static_cast<Json::ArrayIndex>(nDst));
    }
    return shape.second;
  }
  if (m_vecPortInfoShapes.empty()) m_vecPortInfoShapes.reserve(8);  // a listing meets a few
  m_vecPortInfoShapes.emplace_back(nKey, Json::Value());
  return m_jPortInfoShape;
}

void ServiceManHandler::FillPortInfoObject(const _tag_qiro_firewall_service_* definition,
                                           Json::Value& object) {
  char szName[1024];
  char szDesc[1024];
  // A lookup that finds nothing may leave its buffer as it was.
  szName[0] = '\0';
  szDesc[0] = '\0';
  if (definition == nullptr) return;

  Geti18nName(definition->stName.szModule, definition->stName.szSection,
              definition->stName.szKey, szName, sizeof(szName));
  Geti18nName(definition->stDesc.szModule, definition->stDesc.szSection,
              definition->stDesc.szKey, szDesc, sizeof(szDesc));

  PortText arrSrc[kPortsOnStack];
  PortText arrDst[kPortsOnStack];
  std::vector<PortText> vecSrc;
  std::vector<PortText> vecDst;
  size_t nSrc = 0;
  size_t nDst = 0;
  const PortText* pSrc = SortedPorts(definition->pSrcPorts, arrSrc, vecSrc, &nSrc);
  const PortText* pDst = SortedPorts(definition->pDstPorts, arrDst, vecDst, &nDst);

  // The record is a copy of the request's empty record of its shape.
  FillFromShape(object, PortInfoShape(nSrc, nDst), [&](const char* pszKey, Json::Value& jSlot) {
    if (pszKey == kPortId) {
      PutMember(jSlot, Json::Value(definition->szId));
    } else if (pszKey == kName) {
      PutMember(jSlot, Json::Value(szName[0] != '\0' ? szName : definition->stName.szText));
    } else if (pszKey == kDesc) {
      PutMember(jSlot, JoinedDesc(definition, szDesc));
    } else if (pszKey == kProtocol) {
      // A word of the constant table: held by reference, not copied.
      PutMember(jSlot, Json::Value(Json::StaticString(
                           ProtocolToStr(definition->nDstProto | definition->nSrcProto))));
    } else if (pszKey == kSrcPort) {
      PutPorts(jSlot, pSrc, nSrc);
    } else if (pszKey == kDstPort) {
      PutPorts(jSlot, pDst, nDst);
    }
  });
}

const char* ServiceManHandler::ProtocolToStr(int32_t protocol) {
  for (const WEBAPI_PROTO_WORD* pRow = _wordProto; pRow->szWord != nullptr; ++pRow) {
    if (pRow->nValue == protocol) return pRow->szWord;
  }
  return "all";
}

void ServiceManHandler::ConvertListToJArray(QLIBSZLIST* list, Json::Value& array) {
  PortText arrOnStack[kPortsOnStack];
  std::vector<PortText> vecPorts;
  size_t nPorts = 0;
  const PortText* pPorts = SortedPorts(list, arrOnStack, vecPorts, &nPorts);
  AppendPorts(array, pPorts, nPorts);
}

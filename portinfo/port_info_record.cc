// The port-info object of one firewall service port definition.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

struct PortText {
  long nKey;
  const char* pszText;
};

bool ComparePortStr(const PortText& a, const PortText& b) { return a.nKey < b.nKey; }

}  // namespace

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

  // A fresh object starts as a copy of the request's empty record. Its
  // member names are the module's constants, held by reference (a static
  // string), so that neither the record nor its copies allocate them.
  if (object.isNull()) {
    if (m_jPortInfoShape.isNull()) {
      for (const char* pszKey : {kPortId, kName, kDesc, kProtocol, kSrcPort, kDstPort}) {
        m_jPortInfoShape[Json::StaticString(pszKey)] = Json::Value();
      }
    }
    object = m_jPortInfoShape;
  }
  object[kPortId] = definition->szId;
  object[kName] = szName[0] != '\0' ? szName : definition->stName.szText;
  // "EXTRA, DESCRIPTION", or the description alone; joined on the stack.
  const char* pszExtra = definition->stDesc.szExtra;
  const char* pszText = szDesc[0] != '\0' ? szDesc : definition->stDesc.szText;
  const size_t nExtra = strnlen(pszExtra, sizeof(definition->stDesc.szExtra));
  const size_t nText = strlen(pszText);
  char szJoined[sizeof(definition->stDesc.szExtra) + 2 + sizeof(szDesc)];
  size_t nJoined = 0;
  if (nExtra > 0) {
    memcpy(szJoined, pszExtra, nExtra);
    memcpy(szJoined + nExtra, ", ", 2);
    nJoined = nExtra + 2;
  }
  if (nJoined + nText <= sizeof(szJoined)) {
    memcpy(szJoined + nJoined, pszText, nText);
    object[kDesc] = Json::Value(szJoined, szJoined + nJoined + nText);
  } else {
    object[kDesc] = std::string(szJoined, nJoined) + pszText;
  }
  // A word of the constant table: held by reference, not copied.
  object[kProtocol] =
      Json::StaticString(ProtocolToStr(definition->nDstProto | definition->nSrcProto));
  ConvertListToJArray(definition->pSrcPorts, object[kSrcPort]);
  ConvertListToJArray(definition->pDstPorts, object[kDstPort]);
}

const char* ServiceManHandler::ProtocolToStr(int32_t protocol) {
  for (const WEBAPI_PROTO_WORD* pRow = _wordProto; pRow->szWord != nullptr; ++pRow) {
    if (pRow->nValue == protocol) return pRow->szWord;
  }
  return "all";
}

void ServiceManHandler::ConvertListToJArray(QLIBSZLIST* list, Json::Value& array) {
  if (list == nullptr || list->nCount <= 0) return;
  // Each key is computed once, not at every comparison; the texts stay in
  // the list, which outlives the sort. Short lists (nearly all) are sorted
  // on the stack.
  constexpr int kOnStack = 16;
  PortText arrOnStack[kOnStack];
  std::vector<PortText> vecPorts;
  PortText* pPorts = arrOnStack;
  if (list->nCount > kOnStack) {
    vecPorts.resize(static_cast<size_t>(list->nCount));
    pPorts = vecPorts.data();
  }
  size_t nPorts = 0;
  for (int i = 0; i < list->nCount; ++i) {
    const char* pszText = QLIBCSzListGet(list, i);
    if (pszText == nullptr) continue;
    pPorts[nPorts++] = PortText{PortSortKey(pszText), pszText};
  }
  std::sort(pPorts, pPorts + nPorts, ComparePortStr);
  for (size_t i = 0; i < nPorts; ++i) array.append(Json::Value(pPorts[i].pszText));
}

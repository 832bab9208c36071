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

// A port text's sort key: the number in front of its first "-", so that a
// range sorts by its lower bound; a text without a number counts as 0.
long PortSortKey(const char* text) {
  std::string strHead(text);
  const std::string::size_type nDash = strHead.find('-');
  if (nDash != std::string::npos) strHead.erase(nDash);
  return strtol(strHead.c_str(), nullptr, 10);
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
  memset(szName, 0, sizeof(szName));
  memset(szDesc, 0, sizeof(szDesc));
  std::string strDesc;
  if (definition == nullptr) return;

  strDesc = definition->stDesc.szExtra;
  Geti18nName(definition->stName.szModule, definition->stName.szSection,
              definition->stName.szKey, szName, sizeof(szName));
  Geti18nName(definition->stDesc.szModule, definition->stDesc.szSection,
              definition->stDesc.szKey, szDesc, sizeof(szDesc));

  object["port_id"] = definition->szId;
  object["name"] = szName[0] != '\0' ? szName : definition->stName.szText;
  if (!strDesc.empty()) strDesc += ", ";
  strDesc += szDesc[0] != '\0' ? szDesc : definition->stDesc.szText;
  object["desc"] = strDesc;
  object["protocol"] = ProtocolToStr(definition->nDstProto | definition->nSrcProto);
  ConvertListToJArray(definition->pSrcPorts, object["src_port"]);
  ConvertListToJArray(definition->pDstPorts, object["dst_port"]);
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
  // the list, which outlives the sort.
  std::vector<PortText> vecPorts;
  vecPorts.reserve(static_cast<size_t>(list->nCount));
  for (int i = 0; i < list->nCount; ++i) {
    const char* pszText = QLIBCSzListGet(list, i);
    if (pszText == nullptr) continue;
    vecPorts.push_back(PortText{PortSortKey(pszText), pszText});
  }
  std::sort(vecPorts.begin(), vecPorts.end(), ComparePortStr);
  for (size_t i = 0; i < vecPorts.size(); ++i) {
    array[static_cast<Json::ArrayIndex>(i)] = vecPorts[i].pszText;
  }
}

# -*- coding: utf-8 -*-
# The web API of a qiro-webapi server as the collection's modules use it:
# the request, the token read from its file (never a module argument, so it
# never reaches a command line or a log), and what an error answer's code
# means, with the same classes and exit statuses as `qiro-webapi call`
# (docs/cli.md).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

from ansible.module_utils.six.moves.urllib.error import HTTPError, URLError
from ansible.module_utils.urls import open_url

COMMON_ARGS = dict(
    url=dict(type='str', required=True),
    token_file=dict(type='path', required=True),
    cacert=dict(type='path'),
    timeout=dict(type='int', default=30),
)

# Module error codes are per API: 2503 is a bad parameter in the Log and
# StartSetting APIs but unreadable firewall definitions in PortInfo.
_BAD_PARAMETER_AT_2503 = ('QIRO.Core.Service.Log', 'QIRO.Core.Service.StartSetting')


def error_class(api, code):
    """The class of error `code` answered by `api`, and call's exit status."""
    if code in (400, 413, 431, 2502):
        return 'bad_request', 65
    if code == 2503:
        return ('bad_request', 65) if api in _BAD_PARAMETER_AT_2503 else ('system_failure', 74)
    if code in (401, 403, 405, 421):
        return 'refused', 77
    if code == 404:
        return 'not_found', 66
    if code in (429, 503):
        return 'try_later', 75
    if code == 500:
        return 'host_failure', 70
    if code in (2500, 2504, 2505, 2506):
        return 'system_failure', 74
    return 'unknown', 1


class QiroWebApi(object):
    def __init__(self, module):
        self.module = module
        self.base = module.params['url'].rstrip('/') + '/'
        try:
            with open(module.params['token_file']) as f:
                self.token = f.readline().strip()
        except (IOError, OSError) as e:
            module.fail_json(msg='cannot read the token file %s: %s' % (module.params['token_file'], e))
        if not self.token:
            module.fail_json(msg='the token file %s holds no token' % module.params['token_file'])

    def _request(self, path, body=None, fail=True):
        """The decoded JSON answer of `path`; each request is a new connection.
        Without `fail`, None when the server cannot be reached."""
        headers = {'Authorization': 'Bearer ' + self.token, 'Accept': 'application/json'}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers['Content-Type'] = 'application/json'
        try:
            response = open_url(self.base + path, data=data, headers=headers,
                                method='POST' if body is not None else 'GET',
                                validate_certs=True, ca_path=self.module.params['cacert'],
                                timeout=self.module.params['timeout'], force=True,
                                use_proxy=False)
            text = response.read()
        except HTTPError as e:
            # Host errors come with their own status and a JSON answer.
            text = e.read()
        except (URLError, IOError, OSError) as e:
            if not fail:
                return None
            self.module.fail_json(msg='cannot reach %s: %s' % (self.base, e), unreachable=True)
        try:
            return json.loads(text)
        except ValueError:
            self.module.fail_json(msg='%s%s gave no answer of the web API' % (self.base, path))

    def raw(self, path, body=None, fail=True):
        return self._request(path, body, fail)

    def text(self, path):
        headers = {'Authorization': 'Bearer ' + self.token}
        try:
            return open_url(self.base + path, headers=headers, validate_certs=True,
                            ca_path=self.module.params['cacert'],
                            timeout=self.module.params['timeout'], force=True,
                            use_proxy=False).read().decode('utf-8', 'replace')
        except (HTTPError, URLError, IOError, OSError) as e:
            self.module.fail_json(msg='cannot read %s%s: %s' % (self.base, path, e))

    def call(self, api, method, params=None, version=1):
        """The data of a success answer; fails the task on an error answer,
        with its code, detail, class and call's exit status."""
        answer = self._request('webapi', {'api': api, 'version': version, 'method': method,
                                          'params': params or {}})
        return self.data_or_fail(api, method, answer)

    def data_or_fail(self, what, method, answer):
        if isinstance(answer, dict) and answer.get('success') is True:
            return answer.get('data')
        error = answer.get('error') if isinstance(answer, dict) else None
        if not isinstance(error, dict):
            self.module.fail_json(msg='%s %s: not an answer of the web API' % (what, method))
        code = error.get('code')
        kind, status = error_class(what, code)
        detail = error.get('detail')
        shown = detail if isinstance(detail, str) else json.dumps(detail)
        self.module.fail_json(msg='%s %s failed: error %s (%s): %s' % (what, method, code, kind, shown),
                              code=code, detail=detail, error_class=kind, exit_status=status)

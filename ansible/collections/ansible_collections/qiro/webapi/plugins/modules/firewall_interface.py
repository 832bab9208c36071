#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: firewall_interface
short_description: Set the network interface a qiro-webapi server's firewall rules apply to, without locking yourself out
description:
  - Reads the interface first and changes nothing when it is already the one asked for.
  - Makes the server's guarded change (C(POST /webapi/interface-change)), then reaches the
    server again on a new connection, and keeps the change only then. When the server cannot
    be reached after the change, the task fails and the server sets the previous interface
    back by itself at the deadline.
  - Supports check mode and diff mode.
options:
  url: {description: "The server's address, C(https://HOST:PORT/).", type: str, required: true}
  token_file: {description: "A file holding the administrator's bearer token.", type: path, required: true}
  cacert: {description: "PEM CA certificates for the server's certificate.", type: path}
  timeout: {description: Seconds each request may take., type: int, default: 30}
  interface:
    description: C(all), or the id of one of the server's interfaces.
    type: str
    required: true
  keep_seconds:
    description: How long the server waits for the change to be kept (5 to 300).
    type: int
    default: 30
'''

EXAMPLES = r'''
- qiro.webapi.firewall_interface:
    url: https://nas1.example.org:5443/
    token_file: /etc/qiro-webapi/fleet/nas1.token
    interface: eth1
'''

RETURN = r'''
interface: {description: The interface now in force., type: str, returned: success}
previous: {description: The interface before the task., type: str, returned: success}
'''

import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qiro.webapi.plugins.module_utils.qiro_webapi import COMMON_ARGS, QiroWebApi

CONF = 'QIRO.Core.Service.Conf'


def main():
    args = dict(COMMON_ARGS)
    args.update(interface=dict(type='str', required=True),
                keep_seconds=dict(type='int', default=30))
    module = AnsibleModule(argument_spec=args, supports_check_mode=True)
    wanted, keep_seconds = module.params['interface'], module.params['keep_seconds']
    if not 5 <= keep_seconds <= 300:
        module.fail_json(msg='keep_seconds must be from 5 to 300')
    api = QiroWebApi(module)
    current = (api.call(CONF, 'get') or {}).get('service_fw_target_interface')
    result = dict(changed=current != wanted, previous=current, interface=wanted)
    if module._diff:
        result['diff'] = dict(before='interface: %s\n' % current, after='interface: %s\n' % wanted)
    if current == wanted or module.check_mode:
        if current == wanted:
            result['interface'] = current
        module.exit_json(**result)

    change = api.data_or_fail('POST /webapi/interface-change', '',
                              api.raw('webapi/interface-change',
                                      {'interface': wanted, 'keep_seconds': keep_seconds}))
    change_id = change['change_id']
    # The proof that the server is still reachable: a new connection after the
    # change, which sees this change waiting. Tried until half the time is up.
    deadline = time.time() + keep_seconds / 2.0
    reached = False
    while time.time() < deadline:
        answer = api.raw('webapi/interface-change', fail=False)
        if answer is None:
            time.sleep(1)
            continue
        pending = (api.data_or_fail('GET /webapi/interface-change', '', answer) or {}).get('pending')
        # Not waiting any more: kept, set back or replaced by someone else.
        reached = isinstance(pending, dict) and pending.get('change_id') == change_id
        break
    if not reached:
        module.fail_json(msg='the server could not be confirmed reachable after setting %s; it '
                             'sets %s back at the deadline' % (wanted, current), **result)
    api.data_or_fail('POST /webapi/interface-change/keep', '',
                     api.raw('webapi/interface-change/keep', {'change_id': change_id}))
    module.exit_json(**result)


if __name__ == '__main__':
    main()

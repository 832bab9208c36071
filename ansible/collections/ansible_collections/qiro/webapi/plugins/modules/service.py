#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: service
short_description: Start, stop or restart a service of a qiro-webapi server, and set whether it starts at boot
description:
  - Reads the service's state and start setting first and changes only what differs,
    so that C(changed) is true exactly when something was changed.
  - Supports check mode and diff mode.
  - A module error answer (for example 2505, the service could not be started) fails
    the task with the answer's code and detail.
options:
  url:
    description: The server's address, C(https://HOST:PORT/).
    type: str
    required: true
  token_file:
    description: A file holding the administrator's bearer token. The token is read from it,
      never passed as an argument.
    type: path
    required: true
  cacert:
    description: PEM CA certificates the server's certificate is checked against
      (default the system's).
    type: path
  timeout:
    description: Seconds each request may take.
    type: int
    default: 30
  name:
    description: The service id (C(ftpd), C(ssh-shell), ...).
    type: str
    required: true
  state:
    description: C(started) and C(stopped) change only a service that is not in that state;
      C(restarted) always restarts it.
    type: str
    choices: [started, stopped, restarted]
  enabled:
    description: Whether the service starts at boot. A start sets it, a stop clears it; this
      sets it afterwards when it is to be otherwise.
    type: bool
'''

EXAMPLES = r'''
- qiro.webapi.service:
    url: https://nas1.example.org:5443/
    token_file: /etc/qiro-webapi/fleet/nas1.token
    cacert: /etc/qiro-webapi/fleet/nas1.pem
    name: ftpd
    state: started
    enabled: true
'''

RETURN = r'''
service:
  description: The service after the task (predicted in check mode).
  type: dict
  returned: success
  sample: {"name": "ftpd", "state": "started", "enabled": true}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qiro.webapi.plugins.module_utils.qiro_webapi import COMMON_ARGS, QiroWebApi

SERVICE = 'QIRO.Core.Service'


def read(api, module, name):
    data = api.call(SERVICE, 'get', {'service_id': name, 'additional': ['status']})
    records = (data or {}).get('service') or []
    for record in records:
        if record.get('service_id') == name:
            status = record.get('additional', {}).get('status')
            return {'name': name, 'state': 'started' if status == 'enable' else 'stopped',
                    'status': status, 'enabled': bool(record.get('enable'))}
    module.fail_json(msg='the server lists no service %s (not supported, or not controllable)' % name)


def main():
    args = dict(COMMON_ARGS)
    args.update(name=dict(type='str', required=True),
                state=dict(type='str', choices=['started', 'stopped', 'restarted']),
                enabled=dict(type='bool'))
    module = AnsibleModule(argument_spec=args, supports_check_mode=True,
                           required_one_of=[('state', 'enabled')])
    name, state, enabled = module.params['name'], module.params['state'], module.params['enabled']
    api = QiroWebApi(module)
    before = read(api, module, name)

    action = None
    after = dict(before)
    if state == 'started' and before['status'] != 'enable':
        action = 'start'
    elif state == 'stopped' and before['status'] == 'enable':
        action = 'stop'
    elif state == 'restarted':
        action = 'restart'
    if action in ('start', 'restart'):
        after['state'] = 'started'
    elif action == 'stop':
        after['state'] = 'stopped'
    # A start sets the start setting, a stop clears it.
    if action == 'start':
        after['enabled'] = True
    elif action == 'stop':
        after['enabled'] = False
    set_enabled = enabled is not None and after['enabled'] != enabled
    if enabled is not None:
        after['enabled'] = enabled
    changed = action is not None or set_enabled or after['enabled'] != before['enabled']

    if changed and not module.check_mode:
        if action is not None:
            api.call(SERVICE, 'control', {'service': [{'service_id': name, 'action': action}]})
        if set_enabled:
            api.call('QIRO.Core.Service.StartSetting', 'set',
                     {'service_id': name, 'start_at_boot': enabled})
        after = read(api, module, name)

    shown = lambda s: {'state': s['state'], 'enabled': s['enabled']}
    result = dict(changed=changed, service=dict(shown(after), name=name))
    if action is not None:
        result['action'] = action
    if module._diff:
        result['diff'] = dict(before=shown(before), after=shown(after),
                              before_header=name, after_header=name)
    module.exit_json(**result)


if __name__ == '__main__':
    main()

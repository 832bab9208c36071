#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: info
short_description: What a qiro-webapi server administers - services, their states and start settings, interfaces, version
description:
  - Changes nothing; runs in check mode as well. The viewer's token is enough but for the
    version and machine, which come from the metrics (either token).
options:
  url: {description: "The server's address.", type: str, required: true}
  token_file: {description: A file holding a bearer token (the viewer's will do)., type: path, required: true}
  cacert: {description: "PEM CA certificates for the server's certificate.", type: path}
  timeout: {description: Seconds each request may take., type: int, default: 30}
'''

EXAMPLES = r'''
- qiro.webapi.info:
    url: https://nas1.example.org:5443/
    token_file: /etc/qiro-webapi/fleet/nas1-viewer.token
  register: nas
- debug: {msg: "{{ nas.services | selectattr('state', 'eq', 'error') | list }}"}
'''

RETURN = r'''
services:
  description: The services the server lists, each name, display_name, state (started,
    stopped, error, paused or unknown), enabled (starts at boot) and allow_control.
  type: list
  returned: always
interfaces: {description: "The machine's interfaces as /host/interfaces answers them.", type: list, returned: always}
target_interface: {description: "The interface the firewall's service rules apply to.", type: str, returned: always}
version: {description: "The server's version.", type: str, returned: always}
hostname: {description: "The machine's host name.", type: str, returned: always}
machine_id: {description: "The machine's systemd machine id.", type: str, returned: always}
'''

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qiro.webapi.plugins.module_utils.qiro_webapi import COMMON_ARGS, QiroWebApi

STATES = {'enable': 'started', 'disable': 'stopped', 'error': 'error', 'pause': 'paused'}


def label(text, family, name):
    match = re.search(r'^%s\{[^}\n]*\b%s="((?:[^"\\]|\\.)*)"' % (family, name), text, re.M)
    return match.group(1).replace('\\"', '"').replace('\\n', '\n').replace('\\\\', '\\') if match else ''


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGS), supports_check_mode=True)
    api = QiroWebApi(module)
    data = api.call('QIRO.Core.Service', 'get', {'additional': ['status', 'allow_control']}) or {}
    services = []
    for record in data.get('service') or []:
        additional = record.get('additional', {})
        services.append({'name': record.get('service_id'), 'display_name': record.get('display_name'),
                         'state': STATES.get(additional.get('status'), 'unknown'),
                         'enabled': bool(record.get('enable')),
                         'allow_control': bool(additional.get('allow_control'))})
    conf = api.call('QIRO.Core.Service.Conf', 'get') or {}
    interfaces = (api.data_or_fail('GET /host/interfaces', '', api.raw('host/interfaces')) or {})
    metrics = api.text('metrics')
    module.exit_json(changed=False, services=services,
                     interfaces=interfaces.get('interfaces') or [],
                     target_interface=conf.get('service_fw_target_interface'),
                     version=label(metrics, 'qiro_build_info', 'version'),
                     hostname=label(metrics, 'qiro_machine_info', 'hostname'),
                     machine_id=label(metrics, 'qiro_machine_info', 'machine_id'))


if __name__ == '__main__':
    main()

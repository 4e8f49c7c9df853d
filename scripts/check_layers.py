#!/usr/bin/env python3
"""Fails when a source file includes a header from a higher layer.

The layers are the folders of RW_FOLDERS in the top CMakeLists.txt, lowest
first; a folder not listed belongs to the nearest listed folder above it
(client/store/sqlstore to client/store). A file may include headers of its own
layer and of the layers listed before it, never of one listed after it.
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
cmake = open(os.path.join(root, 'CMakeLists.txt')).read()
block = re.search(r'set\(RW_FOLDERS\s+(.*?)\)', cmake, re.S)
if not block:
    sys.exit('check_layers: RW_FOLDERS not found in CMakeLists.txt')
folders = [f for f in re.findall(r'[\w/]+', block.group(1))]
rank = {f: i for i, f in enumerate(folders)}


def layer(path):
    parts = path.split('/')
    for n in range(len(parts) - 1, 0, -1):
        prefix = '/'.join(parts[:n])
        if prefix in rank:
            return prefix
    return None


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
checked = 0
for folder in folders:
    top = os.path.join(root, folder)
    for dirpath, dirnames, filenames in os.walk(top):
        rel_dir = os.path.relpath(dirpath, root)
        for name in filenames:
            if not name.endswith(('.h', '.cc')):
                continue
            rel = os.path.join(rel_dir, name)
            source = layer(rel)
            if source != folder:
                continue  # belongs to a deeper listed folder, checked there
            checked += 1
            text = open(os.path.join(dirpath, name), encoding='utf-8', errors='replace').read()
            for target_path in include.findall(text):
                target = layer(target_path)
                if target is None or rank[target] <= rank[source]:
                    continue
                if name.endswith('_test.cc') and target.startswith('testing/'):
                    continue
                line = text[:text.find(target_path)].count('\n') + 1
                faults.append(f'{rel}:{line}: {source} includes "{target_path}" from the higher layer {target}')

for fault in faults:
    print(fault)
if faults:
    print(f'check_layers: {len(faults)} include(s) against the layer order in RW_FOLDERS')
    sys.exit(1)
print(f'check_layers: {checked} files follow the layer order')

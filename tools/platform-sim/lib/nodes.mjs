// The platform's node records: one node id per machine, its status and last
// heartbeat, answered by /supplier-client/node/info.

import { ok, fail, CODE_NOT_FOUND } from './http.mjs';

export function createNodes() {
  let byMachine;
  let nextNodeId;
  reset();

  function reset() {
    byMachine = new Map();
    nextNodeId = 7001;
  }

  const routes = [{
    method: 'GET', path: '/supplier-client/node/info', auth: true, query: ['machineId'],
    handle: ({ query, user }) => {
      const node = byMachine.get(query.machineId);
      if (!node || node.userId !== user.userId) return fail(CODE_NOT_FOUND, '本机无节点记录');
      return ok({ nodeId: node.nodeId, status: node.status, lastHeartbeatAt: node.lastHeartbeatAt });
    },
  }];

  return {
    routes,
    reset,
    // The node of a machine, created at its first registration.
    register(machineId, userId) {
      let node = byMachine.get(machineId);
      if (!node) {
        node = { nodeId: nextNodeId++, machineId, userId, status: 'offline', lastHeartbeatAt: null, models: {} };
        byMachine.set(machineId, node);
      }
      node.userId = userId;
      node.status = 'online';
      return node;
    },
    byNodeId(nodeId) {
      for (const node of byMachine.values()) if (node.nodeId === nodeId) return node;
      return null;
    },
    list: () => [...byMachine.values()],
  };
}

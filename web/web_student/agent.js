// The student agent on this machine, on the loopback address: the port is the page's own
// agentPort parameter when that is 1 to 65535, else the agent's default port. Only a status reply
// that names the agent counts; anything else (no answer within a second, another program, a
// refusal) is no agent. The page looks at load; one that goes through the agent looks again
// while the agent does not answer.

export const AGENT_DEFAULT_PORT = 29295;
export const AGENT_APP = 'cv_agent_mivo';
const PROBE_MS = 1000;

// The agent's port for a page address's query text (location.search).
export function agentPort(search) {
  let raw = null;
  try {
    raw = new URLSearchParams(search || '').get('agentPort');
  } catch (e) {
    raw = null;
  }
  if (raw === null || !/^[0-9]{1,5}$/.test(raw)) return AGENT_DEFAULT_PORT;
  const port = Number(raw);
  return port >= 1 && port <= 65535 ? port : AGENT_DEFAULT_PORT;
}

export function agentOrigin(port) {
  return 'http://127.0.0.1:' + port;
}

// The agent's origin once its status answered as the agent's, else ''.
export async function findAgent(search) {
  const origin = agentOrigin(agentPort(search));
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PROBE_MS);
  try {
    const response = await fetch(origin + '/local/status', {
      method: 'GET', cache: 'no-store', credentials: 'omit', signal: abort.signal,
    });
    const body = await response.json();
    const data = body && typeof body === 'object' ? body.data : null;
    return data && typeof data === 'object' && data.app === AGENT_APP ? origin : '';
  } catch (e) {
    return '';
  } finally {
    clearTimeout(timer);
  }
}

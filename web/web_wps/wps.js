// The office add-in's page: it names itself and shows the texts it is handed, either in its
// address (questionName, content) or by the add-in calling window.cvWpsShow({...}).

import { renderHtml } from '/web_wps/common/sanitize.js';

const T = { waiting: '等待题目…', question: '题目：%1' };

function show(params) {
  const p = params || {};
  const name = typeof p.questionName === 'string' ? p.questionName : '';
  document.getElementById('task-name').textContent = name ? T.question.replace('%1', name) : T.waiting;
  renderHtml(document.getElementById('task-content'), typeof p.content === 'string' ? p.content : '');
}

window.cvWpsShow = show;
const q = new URLSearchParams(window.location.search);
show({ questionName: q.get('questionName') || '', content: q.get('content') || '' });

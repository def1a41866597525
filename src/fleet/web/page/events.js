// Server-Sent Events read through fetch: EventSource cannot send the bearer header, and
// the token never goes into a URL. Reconnects with Last-Event-ID, so the server replays
// what was missed from its bounded history.

import { eventsRequestHeaders } from './api.js';

// Splits a stream of text into SSE blocks and gives each as (type, data, id).
export class EventParser {
  constructor(onEvent) {
    this.onEvent = onEvent;
    this.buffer = '';
    this.lastId = null;
  }

  push(text) {
    this.buffer += text;
    for (;;) {
      const match = /\r\n\r\n|\n\n|\r\r/.exec(this.buffer);
      if (!match) break;
      const block = this.buffer.slice(0, match.index);
      this.buffer = this.buffer.slice(match.index + match[0].length);
      this.block(block);
    }
  }

  block(block) {
    let type = 'message';
    let id = null;
    const data = [];
    for (const line of block.split(/\r\n|\n|\r/)) {
      if (!line || line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const name = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (name === 'event') type = value;
      else if (name === 'data') data.push(value);
      else if (name === 'id') id = value;
    }
    if (id !== null) this.lastId = id;
    if (!data.length) return;
    let parsed;
    try {
      parsed = JSON.parse(data.join('\n'));
    } catch {
      return;
    }
    this.onEvent(type, parsed, id);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads /api/v1/events until stop(); onState('open' | 'lost' | 'gone' | 'refused'): 'gone'
// when no answer came at all (the server is stopped or unreachable).
export function openEvents(onEvent, onState) {
  const parser = new EventParser(onEvent);
  let stopped = false;
  let controller = null;
  (async () => {
    let delay = 500;
    while (!stopped) {
      let answered = false;
      try {
        controller = new AbortController();
        const response = await fetch('/api/v1/events', {
          headers: eventsRequestHeaders(parser.lastId),
          cache: 'no-store',
          credentials: 'omit',
          signal: controller.signal,
        });
        answered = true;
        if (response.status === 401) {
          onState('refused');
          return;
        }
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        onState('open', parser.lastId);
        delay = 500;
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(value);
        }
      } catch {
        // Lost or refused: tried again below, more slowly each time.
      }
      if (stopped) return;
      onState(answered ? 'lost' : 'gone');
      await sleep(delay);
      // Soon after a loss, then every few seconds: a restarted server is found within 4 s.
      delay = Math.min(delay * 2, 4000);
    }
  })();
  return {
    stop() {
      stopped = true;
      if (controller) controller.abort();
    },
  };
}
